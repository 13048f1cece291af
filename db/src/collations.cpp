/*
 * Keeps one table of collation names and one-byte ids and answers lookups from it. The table is
 * built on the first call of Collations: the Unicode sets are each expanded by the shared language
 * list, the fixed pairs are added, and the whole is sorted by name. CollationId searches that
 * table by halving, so it depends on the sort order. IsUnsafeCollation never touches the table and
 * scans a short list of its own.
 */
#include "collations.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace db {
namespace {

// The five Unicode character sets share one list of language collations, whose
// ids run consecutively from a per-set start.
struct UnicodeSet {
  const char* name;
  uint8_t general_ci;
  uint8_t bin;
  // Id of the first entry of kLanguages in this set; language i gets first_language + i. For
  // utf8mb4 that is 224 for unicode (i = 0) and 247 for vietnamese (i = 23).
  uint8_t first_language;
};

// Each set takes 24 consecutive ids from its start, such as 192 to 215 for utf8 and 101 to 124 for
// utf16. The five ranges must not overlap each other or the ids in kOthers.
constexpr std::array<UnicodeSet, 5> kUnicodeSets{{
    {"utf8", 33, 83, 192},
    {"utf8mb4", 45, 46, 224},
    {"ucs2", 35, 90, 128},
    {"utf16", 54, 55, 101},
    {"utf32", 60, 61, 160},
}};

// The position in this list is part of the id: croatian is at index 21, hence 213 in utf8 and 245
// in utf8mb4. Inserting or moving an entry shifts the ids behind it in all five sets.
constexpr std::array<const char*, 24> kLanguages{
    "unicode",    "icelandic", "latvian",  "romanian", "slovenian",   "polish",
    "estonian",   "spanish",   "swedish",  "turkish",  "czech",       "danish",
    "lithuanian", "slovak",    "spanish2", "roman",    "persian",     "esperanto",
    "hungarian",  "sinhala",   "german2",  "croatian", "unicode_520", "vietnamese",
};

struct FixedCollation {
  const char* name;
  uint8_t id;
};

// Names whose ids follow no rule and are spelled out. The two general_mysql500 entries belong to
// Unicode sets but lie outside their language ranges (223 is past 215, 159 is past 151). The order
// here is free, since BuildTable sorts afterwards.
constexpr FixedCollation kOthers[] = {
    {"utf8_general_mysql500_ci", 223},
    {"ucs2_general_mysql500_ci", 159},
    {"big5_chinese_ci", 1},
    {"latin2_czech_cs", 2},
    {"dec8_swedish_ci", 3},
    {"cp850_general_ci", 4},
    {"latin1_german1_ci", 5},
    {"hp8_english_ci", 6},
    {"koi8r_general_ci", 7},
    {"latin1_swedish_ci", 8},
    {"latin2_general_ci", 9},
    {"swe7_swedish_ci", 10},
    {"ascii_general_ci", 11},
    {"ujis_japanese_ci", 12},
    {"sjis_japanese_ci", 13},
    {"cp1251_bulgarian_ci", 14},
    {"latin1_danish_ci", 15},
    {"hebrew_general_ci", 16},
    {"tis620_thai_ci", 18},
    {"euckr_korean_ci", 19},
    {"latin7_estonian_cs", 20},
    {"latin2_hungarian_ci", 21},
    {"koi8u_general_ci", 22},
    {"cp1251_ukrainian_ci", 23},
    {"gb2312_chinese_ci", 24},
    {"greek_general_ci", 25},
    {"cp1250_general_ci", 26},
    {"latin2_croatian_ci", 27},
    {"gbk_chinese_ci", 28},
    {"cp1257_lithuanian_ci", 29},
    {"latin5_turkish_ci", 30},
    {"latin1_german2_ci", 31},
    {"armscii8_general_ci", 32},
    {"cp1250_czech_cs", 34},
    {"cp866_general_ci", 36},
    {"keybcs2_general_ci", 37},
    {"macce_general_ci", 38},
    {"macroman_general_ci", 39},
    {"cp852_general_ci", 40},
    {"latin7_general_ci", 41},
    {"latin7_general_cs", 42},
    {"macce_bin", 43},
    {"cp1250_croatian_ci", 44},
    {"latin1_bin", 47},
    {"latin1_general_ci", 48},
    {"latin1_general_cs", 49},
    {"cp1251_bin", 50},
    {"cp1251_general_ci", 51},
    {"cp1251_general_cs", 52},
    {"macroman_bin", 53},
    {"utf16le_general_ci", 56},
    {"cp1256_general_ci", 57},
    {"cp1257_bin", 58},
    {"cp1257_general_ci", 59},
    {"utf16le_bin", 62},
    {"binary", 63},
    {"armscii8_bin", 64},
    {"ascii_bin", 65},
    {"cp1250_bin", 66},
    {"cp1256_bin", 67},
    {"cp866_bin", 68},
    {"dec8_bin", 69},
    {"greek_bin", 70},
    {"hebrew_bin", 71},
    {"hp8_bin", 72},
    {"keybcs2_bin", 73},
    {"koi8r_bin", 74},
    {"koi8u_bin", 75},
    {"latin2_bin", 77},
    {"latin5_bin", 78},
    {"latin7_bin", 79},
    {"cp850_bin", 80},
    {"cp852_bin", 81},
    {"swe7_bin", 82},
    {"big5_bin", 84},
    {"euckr_bin", 85},
    {"gb2312_bin", 86},
    {"gbk_bin", 87},
    {"sjis_bin", 88},
    {"tis620_bin", 89},
    {"ujis_bin", 91},
    {"geostd8_general_ci", 92},
    {"geostd8_bin", 93},
    {"latin1_spanish_ci", 94},
    {"cp932_japanese_ci", 95},
    {"cp932_bin", 96},
    {"eucjpms_japanese_ci", 97},
    {"eucjpms_bin", 98},
    {"cp1250_polish_ci", 99},
};

constexpr std::array<std::string_view, 9> kUnsafe{
    "big5_chinese_ci", "sjis_japanese_ci", "gbk_chinese_ci",    "big5_bin",  "gb2312_bin",
    "gbk_bin",         "sjis_bin",         "cp932_japanese_ci", "cp932_bin",
};

std::vector<Collation> BuildTable() {
  std::vector<Collation> table;
  for (const UnicodeSet& set : kUnicodeSets) {
    const std::string prefix = std::string(set.name) + "_";
    table.push_back({prefix + "general_ci", set.general_ci});
    table.push_back({prefix + "bin", set.bin});
    for (size_t i = 0; i < kLanguages.size(); ++i) {
      // The sum is a size_t, and braces refuse a narrowing conversion, hence the cast. The largest
      // id produced is 247, so nothing is cut off.
      table.push_back(
          {prefix + kLanguages[i] + "_ci", static_cast<uint8_t>(set.first_language + i)});
    }
  }
  for (const FixedCollation& c : kOthers) table.push_back({c.name, c.id});
  // Byte-wise order by name, the same order CollationId's search uses; changing one without the
  // other makes lookups miss.
  std::sort(table.begin(), table.end(),
            [](const Collation& a, const Collation& b) { return a.name < b.name; });
  return table;
}

}  // namespace

const std::vector<Collation>& Collations() {
  // Initialised by the first caller, with concurrent first callers waiting for it; the returned
  // reference stays valid until the program ends.
  static const std::vector<Collation> table = BuildTable();
  return table;
}

bool IsUnsafeCollation(std::string_view name) {
  // Exact, case-sensitive comparison. An unknown name also gives false, so false does not show
  // that the collation exists.
  return std::find(kUnsafe.begin(), kUnsafe.end(), name) != kUnsafe.end();
}

std::optional<uint8_t> CollationId(std::string_view name) {
  const std::vector<Collation>& table = Collations();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const Collation& c, std::string_view n) { return c.name < n; });
  // The search stops at the first name not below the wanted one, which need not be equal: "utf8"
  // stops at "utf8_bin" and must give nullopt.
  if (it == table.end() || it->name != name) return std::nullopt;
  return it->id;
}

}  // namespace db
