// Field tables and the identifier calls.
#include "fieldtable.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "berror.hpp"
#include "buffer.hpp"
#include "posix/unique_fd.hpp"

namespace kvt::ubf {
namespace {

// Loads field tables from text files and serves lookups between field names and identifiers, along
// with the C calls that build and take apart identifiers. Text passes from ReadTableFile through
// ParseFieldTable into FieldTable::Add, which fills the maps behind IdOf and NameOf. Bfldid and
// Bfname share one process-wide table, loaded on first use, and a failed load makes them fail on
// each later call too. Bmkfldid, Bfldtype, Bfldno and Btype work on the identifier alone and need
// no table.
const char* const kTypeNames[] = {"short", "long", "char", "float", "double", "string", "carray"};

// The words are views into the caller's text, which must outlive them. Carriage returns count as
// blanks, so files with CRLF line ends parse the same way.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The whole word must be a decimal number that fits: 12x, an empty word and an out-of-range value
// all fail. The output may already have been written when the result is false, as with 12x.
bool ParseNumber(std::string_view s, int64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int CannotOpen(const std::string& path, const std::string& why, std::string* detail) {
  *detail = path + ": cannot open field table: " + why;
  return BFTOPEN;
}

// Reads one table file whole. A FIFO, a device or a directory named in the
// environment would stall or flood the first name lookup, so only a regular
// file is read; it is opened without blocking and checked again once open, in
// case the path was switched in between.
int ReadTableFile(const std::string& path, std::string* text, std::string* detail) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return CannotOpen(path, std::strerror(errno), detail);
  if (!S_ISREG(st.st_mode)) return CannotOpen(path, "not a regular file", detail);
  posix::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return CannotOpen(path, std::strerror(errno), detail);
  int rc = 0;
  if (fstat(fd.get(), &st) != 0) {
    rc = CannotOpen(path, std::strerror(errno), detail);
  } else if (!S_ISREG(st.st_mode)) {
    rc = CannotOpen(path, "not a regular file", detail);
  } else if (st.st_size > static_cast<off_t>(kMaxFieldTableBytes)) {
    rc = CannotOpen(path, "larger than " + std::to_string(kMaxFieldTableBytes) + " bytes", detail);
  }
  text->clear();
  // Reads past the size seen, as the file may grow meanwhile, but never beyond the limit.
  char chunk[16384];
  // An error found above skips the loop, so the text stays empty and the descriptor is closed on
  // return.
  while (rc == 0) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *detail = path + ": cannot read field table: " + std::strerror(errno);
      rc = BFTOPEN;
    } else if (n == 0) {
      break;
    } else if (text->size() + static_cast<size_t>(n) > kMaxFieldTableBytes) {
      // The size is tested before appending, so the text never grows past the limit.
      rc =
          CannotOpen(path, "larger than " + std::to_string(kMaxFieldTableBytes) + " bytes", detail);
    } else {
      text->append(chunk, static_cast<size_t>(n));
    }
  }
  return rc;
}

}  // namespace

// The position in kTypeNames is the type code, so the order of that array must not change and it
// must have an entry for each code up to kMaxType.
int TypeFromName(std::string_view name) {
  for (int t = 0; t <= kMaxType; ++t) {
    if (name == kTypeNames[t]) return t;
  }
  return -1;
}

bool IsIdentifier(std::string_view s) {
  // The cast to unsigned char is needed because the character tests are undefined for negative
  // char values.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

int ParseFieldTable(std::string_view text, std::vector<FieldDef>* defs, int* bad_line) {
  int64_t base = 0;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> w = Words(line);
    if (w.empty()) continue;
    *bad_line = line_no;
    if (w[0] == "*base") {
      // A later *base replaces the earlier one; the two do not add up.
      if (w.size() != 2 || !ParseNumber(w[1], &base) || base < 0 || base > kFieldNumberMask) {
        return BFTSYNTAX;
      }
      continue;
    }
    int64_t number;
    // Words after the third are ignored, which lets a comment follow the type without a '#'.
    if (w.size() < 3 || !IsIdentifier(w[0]) || !ParseNumber(w[1], &number)) return BFTSYNTAX;
    int type = TypeFromName(w[2]);
    // The range check applies to the sum. After "*base 100", the line "NAME 5 string" gives number
    // 105 and type 5, hence identifier 5 * 2^25 + 105 = 167772265.
    number += base;
    if (type < 0 || number < 1 || number > kFieldNumberMask) return BFTSYNTAX;
    defs->push_back({std::string(w[0]), Bmkfldid(type, static_cast<BFLDID>(number))});
  }
  *bad_line = 0;
  return 0;
}

// The text is parsed in full and its names are compared with those already in the table before
// anything is inserted, so a rejected text leaves the table unchanged.
int FieldTable::Add(std::string_view text, const std::string& origin, std::string* detail) {
  std::vector<FieldDef> defs;
  int line = 0;
  if (ParseFieldTable(text, &defs, &line) != 0) {
    *detail = origin + ":" + std::to_string(line) + ": field table syntax error";
    return BFTSYNTAX;
  }
  for (const FieldDef& d : defs) {
    BFLDID known = IdOf(d.name);
    if (known != BBADFLDID && known != d.id) {
      *detail = origin + ": " + d.name + " defined twice";
      return BFTSYNTAX;
    }
  }
  for (const FieldDef& d : defs) {
    // A name repeated with the same identifier adds no second entry to fields_. Several names may
    // share an identifier: each resolves through by_name_, while by_id_ keeps the first.
    if (by_name_.emplace(d.name, d.id).second) fields_.push_back(d);
    by_id_.emplace(d.id, d.name);
  }
  return 0;
}

// Tables from files before a failing one remain loaded; a caller that wants all or nothing must
// discard the object, as ProcessFieldTable does.
int FieldTable::Load(std::string_view paths, std::string* detail) {
  while (true) {
    size_t colon = paths.find(':');
    std::string path(paths.substr(0, colon));
    if (!path.empty()) {
      std::string text;
      if (int rc = ReadTableFile(path, &text, detail)) return rc;
      if (int rc = Add(text, path, detail)) return rc;
    }
    if (colon == std::string_view::npos) return 0;
    paths.remove_prefix(colon + 1);
  }
}

BFLDID FieldTable::IdOf(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? BBADFLDID : it->second;
}

const char* FieldTable::NameOf(BFLDID id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second.c_str();
}

const FieldTable& ProcessFieldTable(int* err, const char** detail) {
  static FieldTable table;
  static int load_error = 0;
  static std::string load_detail;
  static std::once_flag once;
  // Concurrent first callers wait here until the load has finished. The table is not changed
  // afterwards, so lookups need no lock. With the variable unset, the load counts as a success
  // with an empty table.
  std::call_once(once, [] {
    const char* paths = std::getenv("KVT_FIELDTBLS");
    if (paths != nullptr) {
      load_error = table.Load(paths, &load_detail);
      if (load_error != 0) {
        // Drops whatever was read before the failure, so no partial table is left.
        table = FieldTable();
        SetFieldTableFailure(load_error, load_detail.c_str());
      }
    }
  });
  *err = load_error;
  if (detail != nullptr) *detail = load_detail.c_str();
  return table;
}

bool CheckProcessFieldTable(std::string* err) {
  int load_error;
  const char* detail;
  ProcessFieldTable(&load_error, &detail);
  if (load_error != 0) *err = detail;
  return load_error == 0;
}

}  // namespace kvt::ubf

using namespace kvt::ubf;

extern "C" BFLDID Bmkfldid(int fldtype, BFLDID bfldno) {
  if (fldtype < 0 || fldtype > kMaxType) return Fail(BTYPERR), BBADFLDID;
  if (bfldno < 1 || bfldno > kFieldNumberMask) return Fail(BBADFLD), BBADFLDID;
  // The type sits above the 25 number bits, and the checks before this keep the two parts from
  // overlapping.
  return static_cast<BFLDID>((static_cast<uint32_t>(fldtype) << 25) |
                             static_cast<uint32_t>(bfldno));
}

extern "C" int Bfldtype(BFLDID bfldid) { return TypeOf(bfldid); }

extern "C" BFLDOCC Bfldno(BFLDID bfldid) { return bfldid & kFieldNumberMask; }

// The result points to a constant string; the cast only fits the C signature, so callers must
// neither modify nor free it.
extern "C" char* Btype(BFLDID bfldid) {
  int type = TypeOf(bfldid);
  if (type > kMaxType) return Fail(BTYPERR), nullptr;
  return const_cast<char*>(kTypeNames[type]);
}

extern "C" BFLDID Bfldid(const char* fldnm) {
  if (fldnm == nullptr) return Fail(BEINVAL), BBADFLDID;
  int err;
  const FieldTable& table = ProcessFieldTable(&err);
  if (err != 0) return Fail(err), BBADFLDID;
  BFLDID id = table.IdOf(fldnm);
  // An unknown name is reported as BBADNAME, distinct from a table load error, though both return
  // BBADFLDID.
  if (id == BBADFLDID) Fail(BBADNAME);
  return id;
}

// The identifier is checked before the table is touched, so an invalid one does not trigger the
// load. The returned pointer refers to the table's own string and must not be modified or freed.
extern "C" char* Bfname(BFLDID bfldid) {
  if (!ValidFieldId(bfldid)) return Fail(BBADFLD), nullptr;
  int err;
  const FieldTable& table = ProcessFieldTable(&err);
  if (err != 0) return Fail(err), nullptr;
  const char* name = table.NameOf(bfldid);
  if (name == nullptr) return Fail(BBADFLD), nullptr;
  return const_cast<char*>(name);
}
