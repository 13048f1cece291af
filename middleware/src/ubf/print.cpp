// The text form of a buffer: Bprint, Bfprint write it, Bextread reads it back.
//
// One line per occurrence, in identifier order: NAME, a tab, the value, a
// newline. NAME is the field's name from the field tables, or its identifier in
// decimal when it has none. Numbers are written as conversions to text write
// them (doubles and floats in the shortest form that reads back to the same
// bits); chars, strings and carrays as their bytes, where a backslash is
// written "\\" and every byte outside 0x20..0x7e as "\hh" (two hex digits), so
// that each value stays on its line. Bextread also skips blank lines and lines
// starting with "#".
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "access.hpp"
#include "berror.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "fieldtable.hpp"

using namespace kvt::ubf;

namespace {

const char kHex[] = "0123456789abcdef";
constexpr size_t kKeptPrintout = 4096;

// Runs of bytes that need no escape are appended whole: every request a
// server prints passes through here.
void AppendEscaped(std::string* out, const char* data, size_t len) {
  size_t plain = 0;  // start of the current run
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c != '\\' && c >= 0x20 && c <= 0x7e) continue;
    out->append(data + plain, i - plain);
    plain = i + 1;
    if (c == '\\') {
      *out += "\\\\";
    } else {
      *out += '\\';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    }
  }
  out->append(data + plain, len - plain);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      *out += in[i];
    } else if (i + 1 < in.size() && in[i + 1] == '\\') {
      *out += '\\';
      ++i;
    } else {
      int hi = i + 2 < in.size() ? HexDigit(in[i + 1]) : -1;
      int lo = hi >= 0 ? HexDigit(in[i + 2]) : -1;
      if (lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

// Writes the printout to *printout, emptied first.
void Printout(const UBFH* p_ub, const Header& h, int* rc, std::string* printout) {
  int table_err;
  const FieldTable& table = ProcessFieldTable(&table_err);
  std::string& out = *printout;
  out.clear();
  std::string text;
  Walker w(p_ub, h);
  Entry e;
  while ((*rc = w.Next(&e)) == 1) {
    const char* name = table_err == 0 ? table.NameOf(e.id) : nullptr;
    out += name != nullptr ? name : std::to_string(e.id);
    out += '\t';
    Value v = StoredValue(TypeOf(e.id), e.data, e.len);
    if (v.type == BFLD_CHAR || v.type == BFLD_STRING || v.type == BFLD_CARRAY) {
      AppendEscaped(&out, v.data, v.len);
    } else {
      ToText(v, &text);
      out += text;
    }
    out += '\n';
  }
}

// Reads a line without its newline. False at the end of the input.
bool ReadLine(FILE* in, std::string* line, size_t limit, int* rc) {
  line->clear();
  int c;
  while ((c = std::getc(in)) != EOF && c != '\n') {
    if (line->size() >= limit) {
      *rc = BNOSPACE;
      return false;
    }
    *line += static_cast<char>(c);
  }
  if (std::ferror(in)) {
    *rc = BEUNIX;
    return false;
  }
  return c != EOF || !line->empty();
}

bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The field of a NAME column: a name from the tables or an identifier in decimal.
int FieldOf(std::string_view name, BFLDID* id) {
  if (name.empty()) return BSYNTAX;
  if (name[0] >= '0' && name[0] <= '9') {
    int64_t n;
    if (!ParseInt64(name, &n) || n < 0 || n > INT32_MAX || !ValidFieldId(static_cast<BFLDID>(n))) {
      return BBADFLD;
    }
    *id = static_cast<BFLDID>(n);
    return 0;
  }
  if (!IsIdentifier(name)) return BSYNTAX;
  int table_err;
  const FieldTable& table = ProcessFieldTable(&table_err);
  if (table_err != 0) return table_err;
  *id = table.IdOf(name);
  return *id == BBADFLDID ? BBADNAME : 0;
}

struct Pending {
  BFLDID id;
  std::string stored;
};

int ExtRead(UBFH* p_ub, FILE* inf) {
  Header h;
  if (!ReadHeader(p_ub, &h)) return -1;
  if (inf == nullptr) return Fail(BEINVAL);
  // Nothing is added before the whole text has been read and checked.
  std::vector<Pending> pending;
  uint64_t need = 0;
  const size_t line_limit = 3 * size_t{h.total} + 1024;
  std::string line, bytes;
  int rc = 0;
  while (ReadLine(inf, &line, line_limit, &rc)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Blank(line) || line[0] == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) return Fail(BSYNTAX);
    BFLDID id;
    if (int err = FieldOf(std::string_view(line).substr(0, tab), &id)) return Fail(err);
    if (!Unescape(std::string_view(line).substr(tab + 1), &bytes)) return Fail(BSYNTAX);
    int type = TypeOf(id);
    if (type == BFLD_STRING && bytes.find('\0') != std::string::npos) return Fail(BSYNTAX);
    Pending p{id, {}};
    if (int err = Convert(Value{BFLD_CARRAY, bytes.data(), bytes.size()}, type, &p.stored)) {
      return Fail(err);
    }
    need += EntrySize(p.stored.size());
    if (need > h.total - h.used) return Fail(BNOSPACE);
    pending.push_back(std::move(p));
  }
  if (rc != 0) return Fail(rc);
  for (const Pending& p : pending) {
    Span span;
    if (FindField(p_ub, h, p.id, &span) < 0) return -1;
    if (PutOccurrence(p_ub, &h, p.id, span.count, p.stored.data(), p.stored.size()) != 0) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

namespace {

// Writes the printout to outf. flush: at once, which also shows whether a
// stream over a fixed area had room for it (such a stream reports a write
// beyond its end only on flushing).
int Print(UBFH* p_ub, FILE* outf, bool flush) try {
  Header h;
  if (!ReadHeader(p_ub, &h)) return -1;
  if (outf == nullptr) return Fail(BEINVAL);
  int rc;
  // Kept from one printout to the next, as a server prints every request;
  // given back after a large one.
  thread_local std::string out;
  Printout(p_ub, h, &rc, &out);
  const bool written = rc >= 0 && std::fwrite(out.data(), 1, out.size(), outf) == out.size();
  if (out.capacity() > kKeptPrintout) std::string().swap(out);
  if (rc < 0) return -1;
  if (!written || (flush && std::fflush(outf) != 0) || std::ferror(outf)) return Fail(BEUNIX);
  return 0;
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}

}  // namespace

extern "C" int Bfprint(UBFH* p_ub, FILE* outf) { return Print(p_ub, outf, true); }

// Standard output is written as the program buffers it: a server that buffers
// its output fully pays no system call per printout.
extern "C" int Bprint(UBFH* p_ub) { return Print(p_ub, stdout, false); }

extern "C" int Bextread(UBFH* p_ub, FILE* inf) try {
  return ExtRead(p_ub, inf);
} catch (const std::bad_alloc&) {
  return Fail(BMALLOC);
}
