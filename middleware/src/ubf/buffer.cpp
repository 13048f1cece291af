// Buffer header, entry walking and editing; Binit, Bisubf and the size calls.
#include "buffer.hpp"

#include <atomic>

#include "berror.hpp"

namespace kvt::ubf {

// Field calls reach a buffer in a fixed order: ReadHeader vets the header, a Walker steps through
// the entries up to its used size, and an edit opens or closes room with Splice before PutEntry
// fills it. Both searches rely on the entries being sorted, which lets them stop at the first
// higher identifier. Berror is set where a failure is found, so callers only pass the result on.
size_t FixedSize(int type) {
  switch (type) {
    case BFLD_SHORT: return 2;
    case BFLD_LONG: return 8;
    case BFLD_CHAR: return 1;
    case BFLD_FLOAT: return 4;
    case BFLD_DOUBLE: return 8;
    default: return 0;
  }
}

bool ValidStoredValue(int type, const char* data, size_t len) {
  switch (type) {
    // The first zero byte must also be the last byte: "ab" with its zero (len 3) passes, while a
    // zero in the middle or len 0 fails.
    case BFLD_STRING: return len >= 1 && std::memchr(data, 0, len) == data + len - 1;
    case BFLD_CARRAY: return true;
    default: return type >= 0 && type <= kMaxType && len == FixedSize(type);
  }
}

bool ReadHeader(const UBFH* p_ub, Header* h) {
  if (p_ub == nullptr || Load32(p_ub) != kMagic) return Fail(BNOTFLD), false;
  h->total = Load32(p_ub + 4);
  h->used = Load32(p_ub + 8);
  h->gen = Load32(p_ub + 12);
  if (h->total > kMaxBufferSize || h->used < kHeaderSize || h->used > h->total ||
      h->used % 4 != 0) {
    return Fail(BNOTFLD), false;
  }
  return true;
}

uint32_t FreshGen() {
  static std::atomic<uint32_t> next{0};
  // Steps of 65536 leave the low 16 bits to count edits, so counters overlap only after that many
  // edits or layouts. Relaxed order suffices because only distinct numbers matter.
  return next.fetch_add(uint32_t{1} << 16, std::memory_order_relaxed);
}

void WriteHeader(UBFH* p_ub, const Header& h) {
  Store32(p_ub, kMagic);
  Store32(p_ub + 4, h.total);
  Store32(p_ub + 8, h.used);
  Store32(p_ub + 12, h.gen);
}

int Walker::NextHead(Entry* e) {
  if (pos_ >= used_) return 0;
  if (used_ - pos_ < kEntryHeadSize) return Fail(BNOTFLD);
  e->id = static_cast<BFLDID>(Load32(buf_ + pos_));
  e->len = Load32(buf_ + pos_ + 4);
  e->offset = pos_;
  e->data = buf_ + pos_ + kEntryHeadSize;
  // Comparing with the bytes left, rather than adding len to pos_, keeps a huge stored length from
  // wrapping past the check.
  if (!ValidFieldId(e->id) || Padded(e->len) > used_ - pos_ - kEntryHeadSize) {
    return Fail(BNOTFLD);
  }
  // Moves only after the checks pass; a 5-byte value advances 8 + 8 = 16 bytes.
  pos_ += e->size();
  return 1;
}

int Walker::CheckValue(const Entry& e) {
  return ValidStoredValue(TypeOf(e.id), e.data, e.len) ? 1 : Fail(BNOTFLD);
}

int Walker::Next(Entry* e) {
  int rc = NextHead(e);
  return rc == 1 ? CheckValue(*e) : rc;
}

int FindField(const UBFH* p_ub, const Header& h, BFLDID id, Span* span) {
  Walker w(p_ub, h);
  Entry e;
  span->count = 0;
  // Stands when no stored identifier is as high as id: a new entry then goes at the end.
  span->begin = span->end = h.used;
  int rc;
  while ((rc = w.NextHead(&e)) == 1) {
    if (static_cast<uint32_t>(e.id) < static_cast<uint32_t>(id)) continue;
    if (e.id != id) {
      span->begin = span->end = e.offset;
      return 0;
    }
    if (span->count == 0) span->begin = e.offset;
    ++span->count;
    span->end = w.pos();
    // The rest of the field's occurrences follow directly.
    while ((rc = w.NextHead(&e)) == 1 && e.id == id) {
      ++span->count;
      span->end = w.pos();
    }
    // Here rc is 0 at the end of the buffer or 1 on the next field; both mean success.
    return rc < 0 ? -1 : 0;
  }
  return rc;
}

int FindOccurrence(const UBFH* p_ub, const Header& h, BFLDID id, BFLDOCC occ, Entry* e) {
  Walker w(p_ub, h);
  BFLDOCC seen = 0;
  int rc;
  // Only the value found is used, so only its value needs checking.
  while ((rc = w.NextHead(e)) == 1) {
    uint32_t cur = static_cast<uint32_t>(e->id);
    if (cur < static_cast<uint32_t>(id)) continue;
    if (e->id != id) return 0;
    if (seen++ == occ) return Walker::CheckValue(*e);
  }
  return rc;
}

int Splice(UBFH* p_ub, Header* h, size_t offset, size_t remove, uint64_t insert) {
  // Summed in 64 bits so that a huge insert cannot wrap and seem to fit. The caller keeps offset +
  // remove within used.
  uint64_t new_used = uint64_t{h->used} - remove + insert;
  if (new_used > h->total) return Fail(BNOSPACE);
  size_t tail = h->used - offset - remove;
  // Source and target may overlap, hence memmove. The gap keeps its old bytes until the caller
  // writes them.
  std::memmove(p_ub + offset + insert, p_ub + offset + remove, tail);
  h->used = static_cast<uint32_t>(new_used);
  ++h->gen;
  WriteHeader(p_ub, *h);
  return 0;
}

void PutEntry(char* p, BFLDID id, const char* data, size_t len) {
  Store32(p, static_cast<uint32_t>(id));
  Store32(p + 4, static_cast<uint32_t>(len));
  // An empty value may come with a null data pointer, which memcpy must not be given.
  if (len > 0) std::memcpy(p + kEntryHeadSize, data, len);
  std::memset(p + kEntryHeadSize + len, 0, Padded(len) - len);
}

bool CheckCall(const UBFH* p_ub, Header* h, BFLDID id) {
  if (!ReadHeader(p_ub, h)) return false;
  if (!ValidFieldId(id)) return Fail(BBADFLD), false;
  return true;
}

bool FindCallOccurrence(const UBFH* p_ub, BFLDID id, BFLDOCC occ, Header* h, Entry* e) {
  if (!CheckCall(p_ub, h, id)) return false;
  if (occ < 0) return Fail(BEINVAL), false;
  int rc = FindOccurrence(p_ub, *h, id, occ, e);
  // A negative rc has already set Berror.
  if (rc == 0) Fail(BNOTPRES);
  return rc > 0;
}

}  // namespace kvt::ubf

using namespace kvt::ubf;

extern "C" int Binit(UBFH* p_ub, BFLDLEN len) {
  if (p_ub == nullptr || len < 0) return Fail(BEINVAL);
  if (static_cast<size_t>(len) < kHeaderSize) return Fail(BNOSPACE);
  Header h{static_cast<uint32_t>(len), kHeaderSize, FreshGen()};
  // Only the 16 header bytes are written; whatever follows stays as it was.
  WriteHeader(p_ub, h);
  return 0;
}

extern "C" int Bisubf(UBFH* p_ub) {
  if (p_ub == nullptr) return Fail(BNOTFLD);
  Header h;
  // A block that is no buffer answers 0, though ReadHeader still sets Berror; only null gives -1.
  return ReadHeader(p_ub, &h) ? 1 : 0;
}

extern "C" long Bsizeof(UBFH* p_ub) {
  Header h;
  return ReadHeader(p_ub, &h) ? static_cast<long>(h.total) : -1;
}

extern "C" long Bused(UBFH* p_ub) {
  Header h;
  return ReadHeader(p_ub, &h) ? static_cast<long>(h.used) : -1;
}

extern "C" long Bunused(UBFH* p_ub) {
  Header h;
  return ReadHeader(p_ub, &h) ? static_cast<long>(h.total - h.used) : -1;
}
