// The binary image of a buffer: Bwrite writes it, Bread reads it back.
//
// Version 1, every integer little-endian:
//   "KUBI"          4 bytes
//   version         uint16 (1)
//   reserved        uint16 (0)
//   count           uint32: number of occurrences
//   body length     uint32: bytes of the occurrences that follow
//   occurrences     count times: identifier uint32, length uint32, value
//                   (numbers little-endian; a string with its zero byte)
//   checksum        uint32: CRC-32 of every byte before it
// Occurrences come in identifier order, as a buffer keeps them. Bread checks
// every part of that and replaces the buffer's content only when all is well.
#include <bit>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "berror.hpp"
#include "buffer.hpp"

using namespace kvt::ubf;

namespace {

constexpr char kImageMagic[4] = {'K', 'U', 'B', 'I'};
constexpr uint16_t kVersion = 1;
constexpr size_t kImageHeadSize = 16;
constexpr size_t kRecordHeadSize = 8;

uint32_t Crc32(const char* data, size_t len, uint32_t crc = 0) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < len; ++i) {
    crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

uint32_t LoadLe32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

void AppendLe(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A stored number (native order) in little-endian order, and back: the same
// byte reversal both ways.
void SwapToLe(char* p, size_t len) {
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < len / 2; ++i) std::swap(p[i], p[len - 1 - i]);
  } else {
    (void)p;
    (void)len;
  }
}

bool IsNumber(int type) { return type != BFLD_STRING && type != BFLD_CARRAY; }

int Write(UBFH* p_ub, FILE* outf) {
  Header h;
  if (!ReadHeader(p_ub, &h)) return -1;
  if (outf == nullptr) return Fail(BEINVAL);
  std::string body;
  uint32_t count = 0;
  Walker w(p_ub, h);
  Entry e;
  int rc;
  while ((rc = w.Next(&e)) == 1) {
    AppendLe(&body, static_cast<uint32_t>(e.id), 4);
    AppendLe(&body, e.len, 4);
    size_t at = body.size();
    body.append(e.data, e.len);
    if (IsNumber(TypeOf(e.id))) SwapToLe(body.data() + at, e.len);
    ++count;
  }
  if (rc < 0) return -1;
  std::string image(kImageMagic, sizeof kImageMagic);
  AppendLe(&image, kVersion, 2);
  AppendLe(&image, 0, 2);
  AppendLe(&image, count, 4);
  AppendLe(&image, body.size(), 4);
  image += body;
  AppendLe(&image, Crc32(image.data(), image.size()), 4);
  if (std::fwrite(image.data(), 1, image.size(), outf) != image.size() || std::fflush(outf) != 0 ||
      std::ferror(outf)) {
    return Fail(BEUNIX);
  }
  return 0;
}

int Read(UBFH* p_ub, FILE* inf) {
  Header h;
  if (!ReadHeader(p_ub, &h)) return -1;
  if (inf == nullptr) return Fail(BEINVAL);
  std::string image(kImageHeadSize, '\0');
  if (std::fread(image.data(), 1, kImageHeadSize, inf) != kImageHeadSize) {
    return Fail(std::ferror(inf) ? BEUNIX : BBADIMAGE);
  }
  if (image.compare(0, 4, kImageMagic, 4) != 0) return Fail(BBADIMAGE);
  uint32_t version_word = LoadLe32(image.data() + 4);
  if ((version_word & 0xFFFF) != kVersion || (version_word >> 16) != 0) return Fail(BBADIMAGE);
  uint32_t count = LoadLe32(image.data() + 8);
  uint32_t body_len = LoadLe32(image.data() + 12);
  // Every record takes at least as many bytes in the buffer as in the image, so
  // an image this long cannot fit; refuse it before reading it.
  if (body_len > h.total - kHeaderSize) return Fail(BNOSPACE);
  if (count > body_len / kRecordHeadSize) return Fail(BBADIMAGE);
  image.resize(kImageHeadSize + body_len + 4);
  size_t rest = body_len + 4;
  if (std::fread(image.data() + kImageHeadSize, 1, rest, inf) != rest) {
    return Fail(std::ferror(inf) ? BEUNIX : BBADIMAGE);
  }
  size_t crc_at = kImageHeadSize + body_len;
  if (Crc32(image.data(), crc_at) != LoadLe32(image.data() + crc_at)) return Fail(BBADIMAGE);

  // Lay the records out as buffer entries aside, checking each.
  std::string entries;
  const char* p = image.data() + kImageHeadSize;
  const char* end = p + body_len;
  uint32_t prev = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (static_cast<size_t>(end - p) < kRecordHeadSize) return Fail(BBADIMAGE);
    uint32_t id = LoadLe32(p);
    uint32_t len = LoadLe32(p + 4);
    p += kRecordHeadSize;
    BFLDID fid = static_cast<BFLDID>(id);
    if (!ValidFieldId(fid) || id < prev || len > static_cast<size_t>(end - p)) {
      return Fail(BBADIMAGE);
    }
    prev = id;
    size_t at = entries.size();
    entries.resize(at + EntrySize(len));
    PutEntry(entries.data() + at, fid, p, len);
    char* value = entries.data() + at + kEntryHeadSize;
    if (IsNumber(TypeOf(fid))) SwapToLe(value, len);
    if (!ValidStoredValue(TypeOf(fid), value, len)) return Fail(BBADIMAGE);
    p += len;
  }
  if (p != end) return Fail(BBADIMAGE);
  if (kHeaderSize + entries.size() > h.total) return Fail(BNOSPACE);
  std::memcpy(p_ub + kHeaderSize, entries.data(), entries.size());
  h.used = static_cast<uint32_t>(kHeaderSize + entries.size());
  ++h.gen;
  WriteHeader(p_ub, h);
  return 0;
}

}  // namespace

extern "C" int Bwrite(UBFH* p_ub, FILE* outf) try {
  return Write(p_ub, outf);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" int Bread(UBFH* p_ub, FILE* inf) try {
  return Read(p_ub, inf);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}
