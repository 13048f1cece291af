// Field tables: names of field identifiers, read from text files.
//
// A line is "NAME NUMBER TYPE [comment]"; "*base N" adds N to the numbers of the
// lines after it; "#" starts a comment; blank lines are ignored. A name is a C
// identifier; a number (after the base) lies in 1 .. 2^25-1; a type is one of
// short, long, char, float, double, string, carray.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvt/ubf.h"

namespace kvt::ubf {

struct FieldDef {
  std::string name;
  BFLDID id;
};

// Appends the fields of one table's text to defs. 0, or BFTSYNTAX with the
// 1-based number of the offending line in *bad_line.
int ParseFieldTable(std::string_view text, std::vector<FieldDef>* defs, int* bad_line);

// The type code of a type name, or -1.
int TypeFromName(std::string_view name);

// Whether s is a name a field table or an expression accepts.
bool IsIdentifier(std::string_view s);

// The fields of a set of tables, looked up both ways.
// The largest table file read.
constexpr size_t kMaxFieldTableBytes = 16 << 20;

class FieldTable {
 public:
  // Loads the colon-separated list of files (empty entries skipped). 0, or
  // BFTOPEN / BFTSYNTAX with a message naming the file (and line) in *detail;
  // a name given two different identifiers is a syntax error. Only regular
  // files of at most kMaxFieldTableBytes are read (a symbolic link to one is
  // fine); anything else is BFTOPEN without waiting on it.
  int Load(std::string_view paths, std::string* detail);
  // Adds the fields of one table text; as Load.
  int Add(std::string_view text, const std::string& origin, std::string* detail);

  BFLDID IdOf(std::string_view name) const;  // BBADFLDID when unknown
  const char* NameOf(BFLDID id) const;       // nullptr when unnamed
  const std::vector<FieldDef>& fields() const { return fields_; }

 private:
  std::vector<FieldDef> fields_;  // in the order read
  std::unordered_map<std::string, BFLDID> by_name_;
  std::unordered_map<BFLDID, std::string> by_id_;  // the first name of an identifier
};

// The process's table, loaded from KVT_FIELDTBLS on first use. Sets *err to 0 or
// to the load's error (kept for every later call) and, when detail is given,
// *detail to the message naming the file ("" after a success). A failed load
// also becomes the text of its error number (Bstrerror).
const FieldTable& ProcessFieldTable(int* err, const char** detail = nullptr);

// Loads the process's table now, so that a program can refuse to start on a
// table it cannot read. false with *err naming the file.
bool CheckProcessFieldTable(std::string* err);

}  // namespace kvt::ubf
