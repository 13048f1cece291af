// Runs options_testprog as a real process over a table of command lines and checks
// its standard output and exit status byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "server_registry_output.hpp"
#include "testsupport/process.hpp"

namespace {

using testsupport::Env;

// One run of the program. `name` becomes part of the gtest name, so it must be unique and consist
// of letters, digits or underscores. `env` holds NAME=value entries and stands last with a
// default, so that a row can leave it out.
struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program name
  std::string out;                // "{date}" stands for today's date
  // 0 after a normal return or an informational option, 1 for an error on the command line, 2 for
  // a malformed name at registration.
  int status;
  Env env = {};
};

// gtest finds this overload through the namespace of Case and prints the name of a failing case
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The date the page carries: the day of SOURCE_DATE_EPOCH as the case, or else
// the test's own environment, sets it; today where it is no count of seconds.
std::string Today(const Env& env) {
  // Indexed by tm_mon, which runs from 0 to 11. A fixed table keeps the month names independent of
  // the C locale.
  static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
  std::tm day{};
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  for (const std::string& e : env) {
    // Points behind the "=" into the string that `env` holds. The loop variable has to be a
    // reference: a copy would be gone after the loop body and leave `epoch` dangling. If several
    // entries match, the last one counts.
    if (e.starts_with("SOURCE_DATE_EPOCH=")) epoch = e.c_str() + e.find('=') + 1;
  }
  char* end = nullptr;
  // The digit test keeps out signs and leading blanks, which strtoll would accept, so "-1" gives
  // -1 through the other branch. "17e8" does pass it, is read as 17 and leaves `end` at "e8",
  // which the next condition turns down.
  const long long seconds =
      epoch && *epoch >= '0' && *epoch <= '9' ? std::strtoll(epoch, &end, 10) : -1;
  const std::time_t at = static_cast<std::time_t>(seconds);
  // The order of the tests matters: when nothing was parsed `end` is still null, and seconds < 0
  // keeps it from being dereferenced. A usable count is turned into a day in UTC, while the
  // fallback takes the local time zone of the test process.
  if (seconds < 0 || *end != '\0' || !gmtime_r(&at, &day)) {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &day);
  }
  // tm_year counts from 1900, so 123 is written as 2023.
  return std::string(kMonths[day.tm_mon]) + " " + std::to_string(day.tm_mday) + ", " +
         std::to_string(day.tm_year + 1900);
}

// Works on its own copy, so the shared expected texts keep their marker. Text without a marker
// comes back unchanged, which is why the test can pass every row through here.
std::string WithDate(std::string text, const std::string& date) {
  // 6 is the length of "{date}". Each round searches from the front again, and the loop ends
  // because the date put in does not contain the marker.
  for (size_t at; (at = text.find("{date}")) != std::string::npos;) text.replace(at, 6, date);
  return text;
}

// What the program prints when Parse returns.
std::string Parsed(const std::string& conn, const std::string& args) {
  // Parse returns false when it returns at all. `args` is given as bracketed items, with "[--]"
  // among them whenever the command line has a separator, because the walk keeps it in Args.
  return "result=false\nconnstring=[" + conn + "]\nargs=" + args + "\n";
}
// The same for runs with the "full" registry, whose output has a further line for the value of
// --only-long.
std::string ParsedFull(const std::string& conn, const std::string& only_long,
                       const std::string& args) {
  return "result=false\nconnstring=[" + conn + "]\nonly-long=[" + only_long + "]\nargs=" + args +
         "\n";
}

using options_expected::kServerTable;
const std::string kServerUsage = options_expected::ServerUsage("options_testprog");

// Mirrors the two writes of failnoting. The usage text already ends in a newline, so the two added
// here leave two blank lines before the message.
std::string Report(const std::string& usage, const std::string& line) {
  return usage + "\n\n" + line + "\n";
}
std::string ServerReport(const std::string& line) { return Report(kServerUsage, line); }

const std::string kServerManpage = options_expected::ServerManpage("options_testprog", "{date}");

// The "full" registry: options of every shape, a help text with a tab and one with a
// newline, which ends the column blocks.
const std::string kFullTable =
    "Options:\n"
    "  -c       --connstring=     MySQL Connection string\n"
    "  -f WHAT  --fail=WHAT       Fails when given $BAD\n"
    "  -v       --verbose         Talk more\n"
    "  -v, -w   --vv, --wide      Also v  and w\n"
    "           --only-long=PATH  Long names only\n"
    "second line\n"
    "  -o N          Optional number\n"
    "  -h    --help  Show usage message\n";
// The line "second line" has no tab, so it splits the table above into two blocks. Before it "  -f
// WHAT" has 9 characters and makes the first column 11 wide; after it "  -o N" has 6 and makes it
// 8 wide. The tab in the help of --wide starts one more column, with "Also v" padded by two.
const std::string kFullUsage = "Usage of options_testprog:\n" + kFullTable;
// Passed to the program to select the registry that the kFull texts describe.
const Env kFull = {"OPTS_SETUP=full"};

const std::string kFullManpage =
    ".TH \"options_testprog\" 1 \"{date}\" \"\" \"\"\n"
    ".SH NAME\n"
    "options_testprog\n"
    ".SH SYNOPSIS\n"
    "options_testprog  [\\-c|\\-\\-connstring ] [\\-f|\\-\\-fail WHAT] [\\-v|\\-\\-verbose] "
    "[\\-v|\\-w|\\-\\-vv|\\-\\-wide] [\\-\\-only-long PATH] [\\-o N] [\\-h|\\-\\-help]\n" +
    options_expected::kDefaultDescriptionSection +
    ".SH OPTIONS\n"
    ".TP\n\\-c,\\-\\-connstring \nMySQL Connection string\n"
    ".TP\n\\-f,\\-\\-fail WHAT\nFails when given bad\n"
    ".TP\n\\-v,\\-\\-verbose\nTalk more\n"
    ".TP\n\\-v,\\-w,\\-\\-vv,\\-\\-wide\nAlso v\tand w\n"
    ".TP\n\\-\\-only-long PATH\nLong names only\nsecond line\n"
    ".TP\n\\-o N\nOptional number\n"
    ".TP\n\\-h,\\-\\-help\nShow usage message\n";

// -c and -é (two bytes) as the short names of one option.
const Env kAccented = {"OPTS_SETUP=bad", "OPTS_BADNAME=-\xC3\xA9"};
// The accented letter takes two bytes but counts as one character: "  -c, -é " has 9, so the first
// column is 11 wide. With 8 more for the column of "--help", the help text of the first option
// starts after 19 characters.
const std::string kAccentedUsage =
    "Usage of options_testprog:\n"
    "Options:\n"
    "  -c, -\xC3\xA9           Named by the environment\n"
    "  -h       --help  Show usage message\n";
// The description part is cut out of kServerManpage, from its heading up to the options heading,
// because it does not depend on which options are registered.
const std::string kAccentedManpage =
    ".TH \"options_testprog\" 1 \"{date}\" \"\" \"\"\n"
    ".SH NAME\n"
    "options_testprog\n"
    ".SH SYNOPSIS\n"
    "options_testprog  [\\-c|\\-\xC3\xA9 ] [\\-h|\\-\\-help]\n" +
    kServerManpage.substr(
        kServerManpage.find(".SH DESCRIPTION"),
        kServerManpage.find(".SH OPTIONS") - kServerManpage.find(".SH DESCRIPTION")) +
    ".SH OPTIONS\n"
    ".TP\n\\-c,\\-\xC3\xA9 \nNamed by the environment\n"
    ".TP\n\\-h,\\-\\-help\nShow usage message\n";

// The description has three newlines in a row and one at its end, so the page shows two .PP lines
// between the sentences and one after the last.
const Env kAllSettings = {"OPTS_SUMMARY=Records readings", "OPTS_SUITE=heatrec", "OPTS_VERSION=1.2",
                          "OPTS_AUTHOR=The makers", "OPTS_DESCRIPTION=First.\n\n\nSecond.\n"};

// The walk interprets only what follows "--", so a row without it leaves everything unset unless
// it asks for the name list or the man page. In the full registry -v belongs to two options, and
// both callbacks print. "-fwc X Y z" gives X to f and Y to c, while w takes none and z stays
// positional. Callbacks print as they run, so "fail=[VALUE]" comes before the report about -x.
// Tables printed with OPTS_ACTION=help lack the --help line, since Parse is what registers it;
// with a single option the heading is missing too.
const std::vector<Case> kCases = {
    // Where options are looked for.
    {"NothingGiven", {}, Parsed("", ""), 0},
    {"SeparatorAlone", {"--"}, Parsed("", "[--]"), 0},
    {"BeforeSeparatorIgnored", {"--help", "--xyz", "-c", "x"}, Parsed("", ""), 0},
    {"BeforeAndAfter", {"-c", "x", "--", "-c", "VALUE"}, Parsed("VALUE", "[--]"), 0},
    {"Positionals",
     {"--", "a", "-c", "V", "b", "-", "--", "c"},
     Parsed("V", "[--][a][b][-][--][c]"),
     0},

    // The forms of -c.
    {"ShortSeparate", {"--", "-c", "VALUE"}, Parsed("VALUE", "[--]"), 0},
    {"LongSeparate", {"--", "--connstring", "VALUE"}, Parsed("VALUE", "[--]"), 0},
    {"LongEquals", {"--", "--connstring=VALUE"}, Parsed("VALUE", "[--]"), 0},
    {"AbbreviatedSeparate", {"--", "--conn", "VALUE"}, Parsed("VALUE", "[--]"), 0},
    {"AbbreviatedEquals", {"--", "--conn=VALUE"}, Parsed("VALUE", "[--]"), 0},
    {"EqualsEmpty", {"--", "--connstring="}, Parsed("", "[--]"), 0},
    {"EqualsHyphenValue", {"--", "--connstring=-x"}, Parsed("-x", "[--]"), 0},
    {"EqualsInValue", {"--", "--conn=user:pw@/db?a=b"}, Parsed("user:pw@/db?a=b", "[--]"), 0},
    {"LastOccurrenceWins", {"--", "-c", "one", "--connstring", "two"}, Parsed("two", "[--]"), 0},

    // Bad flags and missing or refused arguments.
    {"Unknown", {"--", "--xyz"}, ServerReport("Bad flag: --xyz"), 1},
    {"UnknownWithValue", {"--", "--xyz=1"}, ServerReport("Bad flag: --xyz=1"), 1},
    {"AmbiguousAbbreviation", {"--", "--c"}, ServerReport("Bad flag: --c"), 1},
    {"UnknownShort", {"--", "-x"}, ServerReport("Bad flag: -x"), 1},
    {"ClusterTail", {"--", "-cx", "VALUE"}, ServerReport("Bad flag: -x"), 1},
    {"ShortLast", {"--", "-c"}, "Flag -c requires argument!\n", 1},
    {"ShortHyphenValue", {"--", "-c", "-x"}, "Flag -c requires argument!\n", 1},
    {"ShortEmptyValue", {"--", "-c", ""}, "Flag -c requires argument!\n", 1},
    {"LongLast", {"--", "--connstring"}, "Flag --connstring requires argument!\n", 1},
    {"AbbreviatedLast", {"--", "--conn", "-x"}, "Flag --conn requires argument!\n", 1},
    {"HelpWithValue", {"--", "--help=1"}, "Flag --help=1 doesn't want an argument!\n", 1},

    // The informational options.
    {"ShortHelp", {"--", "-h"}, kServerUsage + "\n", 0},
    {"AbbreviatedHelp", {"--", "-c", "x", "--he"}, kServerUsage + "\n", 0},
    {"ListAnywhere", {"--list"}, "--connstring\n--help\n", 0},
    {"ListAfterError", {"--", "--xyz", "--list-options"}, "--connstring\n--help\n", 0},
    {"ListExtraNames",
     {"--", "--list"},
     "--alpha\n--beta\n--connstring\n--help\n",
     0,
     {"OPTS_EXTRA=--alpha,--beta"}},
    {"ManpageBeforeSeparator", {"--cr", "--", "--xyz"}, kServerManpage, 0},
    {"ManpageFullName", {"--", "--create-manpage"}, kServerManpage, 0},
    // SOURCE_DATE_EPOCH dates the page by its day in UTC, whatever the local zone;
    // a value that is no count of seconds leaves today's date.
    {"ManpageDateFromEpoch",
     {"--cr"},
     WithDate(kServerManpage, "November 14, 2023"),
     0,
     {"SOURCE_DATE_EPOCH=1700000000", "TZ=Pacific/Kiritimati"}},
    {"ManpageDateFromEpochZero",
     {"--cr"},
     WithDate(kServerManpage, "January 1, 1970"),
     0,
     {"SOURCE_DATE_EPOCH=0", "TZ=Pacific/Honolulu"}},
    {"ManpageDateEpochNotANumber", {"--cr"}, kServerManpage, 0, {"SOURCE_DATE_EPOCH=17e8"}},
    {"ManpageDateEpochNegative", {"--cr"}, kServerManpage, 0, {"SOURCE_DATE_EPOCH=-1"}},

    // Options of other shapes.
    {"FullTable", {"--", "-h"}, kFullUsage + "\n", 0, kFull},
    {"FullManpage",
     {"--create-manpage"},
     kFullManpage,
     0,
     {"OPTS_SETUP=full", "OPTS_VARS=$BAD=bad"}},
    {"FullList",
     {"--", "--li"},
     "--connstring\n--fail\n--verbose\n--vv\n--wide\n--only-long\n--help\n",
     0,
     kFull},
    {"SharedShortRunsBoth",
     {"--", "-v", "x"},
     "verbose=[]\nwide=[]\n" + ParsedFull("", "", "[--][x]"),
     0,
     kFull},
    {"ClusterTakesValuesInTurn",
     {"--", "-fwc", "X", "Y", "z"},
     "fail=[X]\nwide=[]\n" + ParsedFull("Y", "", "[--][z]"),
     0,
     kFull},
    {"ClusterEffectsKeptOnError",
     {"--", "-fx", "VALUE"},
     "fail=[VALUE]\n" + Report(kFullUsage, "Bad flag: -x"),
     1,
     kFull},
    {"ShortCallbackError",
     {"--", "-f", "bad"},
     Report(kFullUsage, "Error in flag -f: refused bad"),
     1,
     kFull},
    {"LongCallbackError",
     {"--", "--fa", "bad"},
     Report(kFullUsage, "Error in flag --fail: refused bad"),
     1,
     kFull},
    {"EqualsCallbackError",
     {"--", "--fa=bad"},
     Report(kFullUsage, "Error in flag --fa=bad: refused bad"),
     1,
     kFull},
    {"OptionalArgument",
     {"--", "-o", "5", "-o", "-o", "-v"},
     "optional=[5]\noptional=[]\noptional=[]\nverbose=[]\nwide=[]\n" + ParsedFull("", "", "[--]"),
     0,
     kFull},
    {"NoArgumentLongForms",
     {"--", "--w", "--vv", "x"},
     "wide=[]\nwide=[]\n" + ParsedFull("", "", "[--][x]"),
     0,
     kFull},
    {"NoArgumentWithValue",
     {"--", "--verbose=1"},
     "Flag --verbose=1 doesn't want an argument!\n",
     1,
     kFull},
    {"LongOnly", {"--", "--only", "p", "--only-long=q"}, ParsedFull("", "q", "[--]"), 0, kFull},

    // Settings.
    {"SingleOptionTable",
     {},
     "  -c   --connstring=  MySQL Connection string\n",
     0,
     {"OPTS_ACTION=help"}},
    {"VarsInTable",
     {},
     "Options:\n"
     "  -c       --connstring=     MySQL Connection string\n"
     "  -f WHAT  --fail=WHAT       Fails when given something bad\n"
     "  -v       --verbose         Talk more\n"
     "  -v, -w   --vv, --wide      Also v  and w\n"
     "           --only-long=PATH  Long names only\n"
     "second line\n"
     "  -o N    Optional number\n",
     0,
     {"OPTS_SETUP=full", "OPTS_ACTION=help", "OPTS_VARS=$BAD=something bad"}},
    {"SummaryInUsage",
     {"--", "-h"},
     "Usage of options_testprog:\n\tRecords readings\n" + kServerTable + "\n",
     0,
     {"OPTS_SUMMARY=Records readings"}},
    {"AllSettingsInManpage",
     {"--cr"},
     ".TH \"options_testprog\" 1 \"{date}\" \"heatrec 1.2\" \"heatrec\"\n"
     ".SH NAME\n"
     "options_testprog \\- Records readings\n"
     ".SH SYNOPSIS\n"
     "options_testprog  [\\-c|\\-\\-connstring ] [\\-h|\\-\\-help]\n"
     ".SH DESCRIPTION\n"
     "First.\n.PP\n.PP\nSecond.\n.PP\n"
     "\n"
     ".SH OPTIONS\n"
     ".TP\n\\-c,\\-\\-connstring \nMySQL Connection string\n"
     ".TP\n\\-h,\\-\\-help\nShow usage message\n"
     ".SH AUTHOR\nThe makers\n",
     0,
     kAllSettings},
    {"VersionWithoutSuite",
     {"--cr"},
     ".TH \"options_testprog\" 1 \"{date}\" \"1.2\" \"\"\n" +
         kServerManpage.substr(kServerManpage.find('\n') + 1),
     0,
     {"OPTS_VERSION=1.2"}},
    {"SetterReplacesArguments", {"--", "-c", "V"}, Parsed("V", "[--]"), 0, {"OPTS_ACTION=setter"}},
    {"SetterNamesProgram",
     {"--", "-h"},
     "Usage of renamed:\n" + kServerTable + "\n",
     0,
     {"OPTS_ACTION=setter"}},

    // Short names are whole UTF-8 characters, in registration, clusters and messages.
    {"MultibyteBadFlag", {"--", "-\xC3\xA9"}, ServerReport("Bad flag: -\xC3\xA9"), 1},
    {"MultibyteBadFlagInCluster",
     {"--", "-c\xE2\x82\xAC", "V"},
     ServerReport("Bad flag: -\xE2\x82\xAC"),
     1},
    {"MultibyteShortName",
     {"--", "-\xC3\xA9", "V"},
     "registered\n" + Parsed("V", "[--]"),
     0,
     kAccented},
    {"MultibyteShortNameInCluster",
     {"--", "-c\xC3\xA9", "X", "Y"},
     "registered\n" + Parsed("Y", "[--]"),
     0,
     kAccented},
    {"SharedLeadByteIsAnotherCharacter",  // e-grave shares its first byte with e-acute
     {"--", "-\xC3\xA8"},
     "registered\n" + Report(kAccentedUsage, "Bad flag: -\xC3\xA8"),
     1,
     kAccented},
    {"MultibyteShortNameMissingArgument",
     {"--", "-\xC3\xA9"},
     "registered\nFlag -\xC3\xA9 requires argument!\n",
     1,
     kAccented},
    {"MultibyteShortNameInManpage", {"--cr"}, "registered\n" + kAccentedManpage, 0, kAccented},

    // Malformed names end the program during registration.
    {"LongNameWithoutTwoHyphens",
     {},
     "Invalid long flag, doesn't start with '--':-ab\n",
     2,
     {"OPTS_SETUP=bad", "OPTS_BADNAME=-ab"}},
    {"OneCharacterName",
     {},
     "Invalid very short flag: x\n",
     2,
     {"OPTS_SETUP=bad", "OPTS_BADNAME=x"}},
    {"EmptyName", {}, "Invalid very short flag: \n", 2, {"OPTS_SETUP=bad", "OPTS_BADNAME="}},
    {"NameWithoutHyphen",
     {},
     "Invalid flag, doesn't start with '-':ab\n",
     2,
     {"OPTS_SETUP=bad", "OPTS_BADNAME=ab"}},
    {"AnyTwoCharacterName",
     {"--", "-%", "V"},
     "registered\n" + Parsed("V", "[--]"),
     0,
     {"OPTS_SETUP=bad", "OPTS_BADNAME=-%"}},
};

// The fixture has no state: a case gets everything from its parameter and runs in a process of its
// own, so settings and registered options cannot pass from one case to the next.
class ProgramTest : public testing::TestWithParam<Case> {};

TEST_P(ProgramTest, PrintsAndExits) {
  const Case& c = GetParam();
  // The program cuts its own path down to the part after the last slash, so the expected texts say
  // "options_testprog" whatever directory it is started from.
  std::vector<std::string> argv = {testsupport::BinDir() + "/options_testprog"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // Taken before and after the run. The program reads the clock somewhere in between, so if
  // midnight passes meanwhile its date matches one of the two.
  const std::string before = Today(c.env);
  testsupport::ProcessResult r = testsupport::Run(argv, "", c.env);
  const std::string after = Today(c.env);
  // A wrong status does not end the test, so the output is compared as well.
  EXPECT_EQ(r.exit_status, c.status) << r.err;
  // The date may have turned while the program ran.
  if (r.out != WithDate(c.out, after)) {
    // Reached only when the later date does not fit. For a row without the marker both expected
    // texts are the same, so a real difference is always reported here.
    EXPECT_EQ(r.out, WithDate(c.out, before));
  }
}

// Makes one test of each row and names it after the row, as in
// CommandLines/ProgramTest.PrintsAndExits/ShortHelp, so that a single command line can be picked
// with a gtest filter.
INSTANTIATE_TEST_SUITE_P(CommandLines, ProgramTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
