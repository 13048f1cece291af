// Layout of a UBF buffer and the primitives every call builds on.
//
// One contiguous block, read and written only through memcpy so that it may lie
// at any address:
//   header   magic, total size, used size, change counter (4 x uint32, native order)
//   entries  one per field occurrence: identifier (int32), value length (uint32),
//            the value padded with zero bytes to a multiple of 4
// Entries are kept sorted by identifier, the occurrences of a field in order, so
// all occurrences of one field are adjacent. Values are stored as short: int16,
// long: int64, char: 1 byte, float, double, string: its bytes and one zero byte
// (no zero byte inside), carray: its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvt/ubf.h"

namespace kvt::ubf {

constexpr uint32_t kMagic = 0x4655424B;  // "KBUF" in memory on little-endian hosts
constexpr size_t kHeaderSize = 16;
constexpr size_t kEntryHeadSize = 8;
constexpr size_t kMaxBufferSize = 0x7FFFFFFF;  // sizes travel as BFLDLEN
constexpr int kMaxType = BFLD_CARRAY;
constexpr BFLDID kFieldNumberMask = 0x1FFFFFF;

inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store32(char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

inline size_t Padded(size_t len) { return (len + 3) & ~size_t{3}; }
inline size_t EntrySize(size_t len) { return kEntryHeadSize + Padded(len); }

inline int TypeOf(BFLDID id) { return static_cast<int>(static_cast<uint32_t>(id) >> 25); }
inline bool ValidFieldId(BFLDID id) {
  return TypeOf(id) <= kMaxType && (id & kFieldNumberMask) != 0;
}
// Size of a fixed-size stored value, 0 for string and carray.
size_t FixedSize(int type);
// Whether len bytes at data are a well-formed stored value of the type.
bool ValidStoredValue(int type, const char* data, size_t len);

struct Header {
  uint32_t total;
  uint32_t used;
  uint32_t gen;  // changes with every write, so a walk can tell its buffer changed
};

// Reads the header of a handle. False with Berror BNOTFLD when p_ub is null or
// no well-formed UBF buffer.
bool ReadHeader(const UBFH* p_ub, Header* h);
void WriteHeader(UBFH* p_ub, const Header& h);
// A change counter for a newly laid-out buffer. Buffers start far apart, so a
// walk on a buffer laid out again in the same memory is unlikely to take it
// for the one it walked.
uint32_t FreshGen();

// One stored occurrence.
struct Entry {
  BFLDID id;
  uint32_t len;
  size_t offset;     // of the entry from the start of the buffer
  const char* data;  // the value
  size_t size() const { return EntrySize(len); }
};

// Steps through the entries of a buffer whose header has been read, checking
// that every entry lies inside the used part and holds a well-formed value.
class Walker {
 public:
  Walker(const UBFH* p_ub, const Header& h, size_t offset = kHeaderSize)
      : buf_(p_ub), used_(h.used), pos_(offset) {}
  // 1 with *e set, 0 at the end, -1 with Berror BNOTFLD on a damaged entry.
  int Next(Entry* e);
  // As Next, but checks only that the entry lies inside the used part and has
  // a valid identifier; CheckValue checks the rest before the value is used.
  int NextHead(Entry* e);
  static int CheckValue(const Entry& e);
  size_t pos() const { return pos_; }

 private:
  const UBFH* buf_;
  size_t used_;
  size_t pos_;
};

// Where the occurrences of one field lie: [begin, end) and how many.
struct Span {
  size_t begin = kHeaderSize;
  size_t end = kHeaderSize;
  BFLDOCC count = 0;
};
// Finds the occurrences of id (none: an empty span where they would go).
// -1 with Berror on a damaged buffer.
int FindField(const UBFH* p_ub, const Header& h, BFLDID id, Span* span);
// Finds occurrence occ of id. 1 found, 0 not present, -1 damaged buffer.
int FindOccurrence(const UBFH* p_ub, const Header& h, BFLDID id, BFLDOCC occ, Entry* e);

// Replaces remove bytes at offset with room for insert bytes, moving the rest
// of the used part, and updates the header. -1 with BNOSPACE when the result
// would not fit; nothing changes then.
int Splice(UBFH* p_ub, Header* h, size_t offset, size_t remove, uint64_t insert);
// Writes an entry (head, value, zero padding) at p.
void PutEntry(char* p, BFLDID id, const char* data, size_t len);

// Checks the common arguments of field calls: the handle, the identifier and,
// when given, the occurrence. False with Berror set.
bool CheckCall(const UBFH* p_ub, Header* h, BFLDID id);
// CheckCall, then finds occurrence occ of id. False with Berror set when the
// arguments are bad or the buffer damaged, and BNOTPRES when it is absent.
bool FindCallOccurrence(const UBFH* p_ub, BFLDID id, BFLDOCC occ, Header* h, Entry* e);

}  // namespace kvt::ubf
