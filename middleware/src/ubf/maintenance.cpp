// Removing fields and combining buffers: Bdel, Bdelall, Bdelete, Bproj, Bcpy,
// Bconcat, Bupdate, Bprojcpy. Calls that rebuild a buffer build the new content
// aside first, so a failure (no space, a bad list) leaves it unchanged.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "berror.hpp"
#include "buffer.hpp"

using namespace kvt::ubf;

namespace {

// The identifiers of a list ending with BBADFLDID, sorted, for lookups.
int ReadList(const BFLDID* list, std::vector<BFLDID>* out) {
  if (list == nullptr) return Fail(BEINVAL);
  for (; *list != BBADFLDID; ++list) {
    if (!ValidFieldId(*list)) return Fail(BBADFLD);
    out->push_back(*list);
  }
  std::sort(out->begin(), out->end());
  return 0;
}

bool Listed(const std::vector<BFLDID>& list, BFLDID id) {
  return std::binary_search(list.begin(), list.end(), id);
}

// Every entry of a buffer, checked.
int Entries(const UBFH* p_ub, const Header& h, std::vector<Entry>* out) {
  Walker w(p_ub, h);
  Entry e;
  int rc;
  while ((rc = w.Next(&e)) == 1) out->push_back(e);
  return rc;
}

void Append(std::string* out, const Entry& e) {
  size_t at = out->size();
  out->resize(at + e.size());
  PutEntry(out->data() + at, e.id, e.data, e.len);
}

// Makes entries the whole content of dst.
int Commit(UBFH* dst, Header* h, const std::string& entries) {
  if (kHeaderSize + entries.size() > h->total) return Fail(BNOSPACE);
  std::memcpy(dst + kHeaderSize, entries.data(), entries.size());
  h->used = static_cast<uint32_t>(kHeaderSize + entries.size());
  ++h->gen;
  WriteHeader(dst, *h);
  return 0;
}

// Keeps the entries whose field is listed (keep) or not listed (!keep).
int Filter(UBFH* p_ub, const BFLDID* fldlist, bool keep) {
  Header h;
  if (!ReadHeader(p_ub, &h)) return -1;
  std::vector<BFLDID> list;
  if (ReadList(fldlist, &list) != 0) return -1;
  std::vector<Entry> entries;
  if (Entries(p_ub, h, &entries) != 0) return -1;
  size_t to = kHeaderSize;
  for (const Entry& e : entries) {
    if (Listed(list, e.id) != keep) continue;
    std::memmove(p_ub + to, p_ub + e.offset, e.size());
    to += e.size();
  }
  h.used = static_cast<uint32_t>(to);
  ++h.gen;
  WriteHeader(p_ub, h);
  return 0;
}

// The field of entries starting at i: [i, end).
size_t GroupEnd(const std::vector<Entry>& v, size_t i) {
  size_t j = i;
  while (j < v.size() && v[j].id == v[i].id) ++j;
  return j;
}

// Merges src into dst field by field. For a field in both, `update` lets src's
// occurrences replace dst's first ones; otherwise src's follow dst's.
int Merge(UBFH* dst, UBFH* src, bool update) {
  Header hd, hs;
  if (!ReadHeader(dst, &hd) || !ReadHeader(src, &hs)) return -1;
  std::vector<Entry> d, s;
  if (Entries(dst, hd, &d) != 0 || Entries(src, hs, &s) != 0) return -1;
  std::string out;
  size_t i = 0, j = 0;
  while (i < d.size() || j < s.size()) {
    uint32_t di = i < d.size() ? static_cast<uint32_t>(d[i].id) : UINT32_MAX;
    uint32_t sj = j < s.size() ? static_cast<uint32_t>(s[j].id) : UINT32_MAX;
    size_t i_end = di <= sj ? GroupEnd(d, i) : i;
    size_t j_end = sj <= di ? GroupEnd(s, j) : j;
    if (update) {
      for (size_t k = j; k < j_end; ++k) Append(&out, s[k]);
      for (size_t k = i + (j_end - j); k < i_end; ++k) Append(&out, d[k]);
    } else {
      for (size_t k = i; k < i_end; ++k) Append(&out, d[k]);
      for (size_t k = j; k < j_end; ++k) Append(&out, s[k]);
    }
    i = i_end;
    j = j_end;
  }
  return Commit(dst, &hd, out);
}

}  // namespace

extern "C" int Bdel(UBFH* p_ub, BFLDID bfldid, BFLDOCC occ) {
  Header h;
  Entry e;
  if (!FindCallOccurrence(p_ub, bfldid, occ, &h, &e)) return -1;
  return Splice(p_ub, &h, e.offset, e.size(), 0);
}

extern "C" int Bdelall(UBFH* p_ub, BFLDID bfldid) {
  Header h;
  if (!CheckCall(p_ub, &h, bfldid)) return -1;
  Span span;
  if (FindField(p_ub, h, bfldid, &span) < 0) return -1;
  if (span.count == 0) return Fail(BNOTPRES);
  return Splice(p_ub, &h, span.begin, span.end - span.begin, 0);
}

extern "C" int Bdelete(UBFH* p_ub, const BFLDID* fldlist) try {
  return Filter(p_ub, fldlist, false);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" int Bproj(UBFH* p_ub, const BFLDID* fldlist) try {
  return Filter(p_ub, fldlist, true);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" int Bcpy(UBFH* p_ub_dst, UBFH* p_ub_src) try {
  Header hd, hs;
  if (!ReadHeader(p_ub_dst, &hd) || !ReadHeader(p_ub_src, &hs)) return -1;
  std::vector<Entry> s;
  if (Entries(p_ub_src, hs, &s) != 0) return -1;
  if (hs.used > hd.total) return Fail(BNOSPACE);
  std::memmove(p_ub_dst + kHeaderSize, p_ub_src + kHeaderSize, hs.used - kHeaderSize);
  hd.used = hs.used;
  ++hd.gen;
  WriteHeader(p_ub_dst, hd);
  return 0;
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" int Bconcat(UBFH* p_ub_dst, UBFH* p_ub_src) try {
  return Merge(p_ub_dst, p_ub_src, false);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" int Bupdate(UBFH* p_ub_dst, UBFH* p_ub_src) try {
  return Merge(p_ub_dst, p_ub_src, true);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

extern "C" int Bprojcpy(UBFH* p_ub_dst, UBFH* p_ub_src, const BFLDID* fldlist) try {
  Header hd, hs;
  if (!ReadHeader(p_ub_dst, &hd) || !ReadHeader(p_ub_src, &hs)) return -1;
  std::vector<BFLDID> list;
  std::vector<Entry> s;
  if (ReadList(fldlist, &list) != 0 || Entries(p_ub_src, hs, &s) != 0) return -1;
  std::string out;
  for (const Entry& e : s) {
    if (Listed(list, e.id)) Append(&out, e);
  }
  return Commit(p_ub_dst, &hd, out);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}
