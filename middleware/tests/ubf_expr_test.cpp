// Expressions: compiling, printing back, evaluating, registered functions, limits.
#include <gtest/gtest.h>

#include <cmath>

#include "../src/ubf/expr.hpp"
#include "ubf_fixture.hpp"

using namespace ubftest;

namespace {

// The printout of a compiled expression, or "ERR<n>" when it does not compile.
std::string Printed(const std::string& text) {
  char* tree = Bboolco(text.c_str());
  if (tree == nullptr) return "ERR" + std::to_string(Berror);
  std::string s = kvttest::Written([tree](FILE* f) { return (Bboolpr(tree, f), 0); }).first;
  Btreefree(tree);
  return s;
}

struct Tree {
  explicit Tree(const std::string& text) : p(Bboolco(text.c_str())) {}
  ~Tree() { Btreefree(p); }
  char* p;
};

// The buffer the evaluation cases run against.
void FillSample(UBFH* b) {
  ASSERT_EQ(AddString(b, T_TAG, "sensor-7"), 0);
  ASSERT_EQ(AddString(b, T_TAG, "second"), 0);
  ASSERT_EQ(AddDouble(b, T_TEMP, 21.5), 0);
  ASSERT_EQ(AddLong(b, T_LONG, 10), 0);
  ASSERT_EQ(AddShort(b, T_SHORT, -3), 0);
  ASSERT_EQ(AddChar(b, T_CHAR, 'x'), 0);
  ASSERT_EQ(AddString(b, T_STRING, "42"), 0);
}

int g_calls = 0;
UBFH* g_seen_buffer = nullptr;
std::string g_seen_name;

long CountCalls(UBFH* p_ub, char* name) {
  g_seen_buffer = p_ub;
  g_seen_name = name;
  name[0] = 'X';  // the callee's copy; the tree keeps its own
  return ++g_calls;
}

long Seven(UBFH*, char*) { return 7; }

}  // namespace

// Precedence and grouping show in the fully parenthesised printout, which
// compiles back to itself.
TEST(UbfExpr, PrecedenceShowsInThePrintout) {
  ASSERT_EQ(Bboolsetcbf("seven", Seven), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"1 - 2 - 3", "((1 - 2) - 3)"},
      {"(1 - 2) * 3", "((1 - 2) * 3)"},
      {"-T_TEMP < 3 && !T_TAG || 1", "((((-T_TEMP) < 3) && (!T_TAG)) || 1)"},
      {"a_or_b() || 0", "ERR9"},
      {"T_TAG[1] %% 'a.*' != 0", "((T_TAG[1] %% 'a.*') != 0)"},
      {"T_TAG !% 'x' == 1 <= 2", "((T_TAG !% 'x') == (1 <= 2))"},
      {"~5 % 3 == 2", "(((~5) % 3) == 2)"},
      {"--1", "(-(-1))"},
      {"2.5e3 >= .5", "(2500.0 >= 0.5)"},
      {"1e-7 + 3.", "(1e-07 + 3.0)"},
      {"'it\\'s \\\\ \\d' == ''", "('it\\'s \\\\ \\\\d' == '')"},
      {" seven ( )>T_TAG[0]\n", "(seven() > T_TAG)"},
      {"T_TEMP", "T_TEMP"},
  };
  for (auto [text, printed] : cases) {
    std::string out = Printed(text);
    EXPECT_EQ(out, std::string(printed) + (out.starts_with("ERR") ? "" : "\n")) << text;
    if (!out.starts_with("ERR")) {
      EXPECT_EQ(Printed(out), out) << "reprinted " << text;
    }
  }
}

TEST(UbfExpr, EvaluatesOverTheBuffer) {
  Buf b;
  FillSample(b);
  struct Case {
    const char* text;
    int truth;     // Bboolev
    double value;  // Bfloatev
  };
  const Case cases[] = {
      {"T_TEMP > 20", 1, 1},
      {"T_TEMP + T_LONG", 1, 31.5},
      {"T_LONG / 4", 1, 2},  // integers stay integers
      {"T_LONG / 4.0", 1, 2.5},
      {"T_LONG % 3 - 1", 0, 0},
      {"-T_SHORT * 2", 1, 6},
      {"~0", 1, -1},
      {"T_TAG == 'sensor-7'", 1, 1},
      {"T_TAG[1] == 'second'", 1, 1},
      // Absent occurrences: false as a bare reference, else 0 or ''.
      {"T_TAG[2]", 0, 0},
      {"!T_TAG[2]", 1, 1},
      {"T_TAG[2] == ''", 1, 1},
      {"T_DOUBLE == 0 && T_DOUBLE + 1 == 1", 1, 1},
      {"T_LONG", 1, 10},
      // Mixed types: a text that spells a number meets numbers as one.
      {"T_STRING == 42", 1, 1},
      {"T_STRING + 1", 1, 43},
      {"T_STRING < 5", 0, 0},    // 42 < 5, not "42" < "5"
      {"T_STRING < '5'", 1, 1},  // two texts
      {"T_TAG > 5", 1, 1},       // "sensor-7" > "5" as texts
      {"1 == 1.0", 1, 1},
      {"T_CHAR == 'x'", 1, 1},
      {"'abc' < 'abd'", 1, 1},
      {"3 > 2 > 1", 0, 0},
      {"0.1 + 0.2 == 0.3", 0, 0},
      // Regular expressions match the whole value.
      {"T_TAG %% 'sensor-[0-9]+'", 1, 1},
      {"T_TAG %% 'sensor'", 0, 0},
      {"T_TAG !% 'sen.*'", 0, 0},
      {"T_TEMP %% '21\\.5'", 1, 1},
      {"T_TAG[2] %% ''", 1, 1},
      // && and || do not evaluate what they do not need.
      {"1 || 1 / 0", 1, 1},
      {"0 && 1 / 0", 0, 0},
  };
  for (const Case& c : cases) {
    Tree t(c.text);
    ASSERT_NE(t.p, nullptr) << c.text << ": " << Bstrerror(Berror);
    EXPECT_EQ(Bboolev(b, t.p), c.truth) << c.text;
    EXPECT_EQ(Bfloatev(b, t.p), c.value) << c.text;
  }
}

TEST(UbfExpr, EvaluationErrors) {
  Buf b;
  FillSample(b);
  const std::pair<const char*, int> cases[] = {
      {"1 / 0", BEINVAL},   {"1.5 % 0", BEINVAL}, {"T_TAG + 1", BBADCONV},
      {"-T_TAG", BBADCONV}, {"~1e300", BBADCONV},
  };
  for (auto [text, err] : cases) {
    Tree t(text);
    ASSERT_NE(t.p, nullptr) << text;
    EXPECT_EQ(Bboolev(b, t.p), -1) << text;
    EXPECT_EQ(Berror, err) << text;
    EXPECT_EQ(Bfloatev(b, t.p), -1) << text;
  }
  Tree text("T_TAG");
  EXPECT_EQ(Bfloatev(b, text.p), -1);
  EXPECT_EQ(Berror, BBADCONV);
  // Integer edge: wraps, no undefined behaviour.
  Tree wrap("-9223372036854775807 - 1 - 1 > 0 && (-9223372036854775807 - 1) / -1 < 0");
  EXPECT_EQ(Bboolev(b, wrap.p), 1);
}

TEST(UbfExpr, RefusesBadText) {
  const std::pair<std::string, int> cases[] = {
      {"", BSYNTAX},
      {"1 +", BSYNTAX},
      {"(1", BSYNTAX},
      {"1)", BSYNTAX},
      {"1 = 1", BSYNTAX},
      {"1 & 1", BSYNTAX},
      {"T_TAG[", BSYNTAX},
      {"T_TAG[-1]", BSYNTAX},
      {"T_TAG[1", BSYNTAX},
      {"'open", BSYNTAX},
      {"12abc", BSYNTAX},
      {"1.2.3", BSYNTAX},
      {"99999999999999999999", BSYNTAX},
      {"1e999", BSYNTAX},
      {"nofunc(1)", BSYNTAX},
      {"T_TAG %% T_TAG", BSYNTAX},  // the pattern must be a literal
      {"T_TAG %% '('", BSYNTAX},
      {"T_TAG %% 'a)(b'", BSYNTAX},      // unbalanced, though "(a)(b)" would not be
      {"T_TAG %% '(a)\\1'", BSYNTAX},    // no back-references
      {"T_TAG %% '[[.a.]]'", BSYNTAX},   // no collating elements
      {"T_TAG %% '[x[=a=]]'", BSYNTAX},  // nor equivalence classes
      {"T_TAG %% 'a{1000}{1000}'", BLIMIT},
      {"T_TAG %% 'a{1,100}{1,100}'", BLIMIT},  // nested counts multiply
      {"T_TAG %% 'a{1001}'", BLIMIT},
      {"T_TAG %% '(abcdefgh|ijklmnop){1000}'", BLIMIT},  // too large a program
      {[] {
         std::string s = "T_TAG %% 'a'";
         for (int i = 1; i <= kvt::ubf::expr::kMaxPatterns; ++i) s += " || T_TAG %% 'a'";
         return s;
       }(),
       BLIMIT},
      {"NO_SUCH > 1", BBADNAME},
      {"nofunc()", BBADNAME},
      {std::string(450, '(') + "1" + std::string(450, ')'), BLIMIT},
      {std::string(300, '-') + "1", BLIMIT},
      {"1" +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "+1";
             return s;
           }(),
       BLIMIT},
      {std::string(70000, ' ') + "1", BLIMIT},
  };
  for (const auto& [text, err] : cases) {
    EXPECT_EQ(Bboolco(text.c_str()), nullptr) << text.substr(0, 40);
    EXPECT_EQ(Berror, err) << text.substr(0, 40);
  }
  EXPECT_EQ(Bboolco(nullptr), nullptr);
  EXPECT_EQ(Berror, BEINVAL);
  // Many repetitions side by side cost little, and so many patterns.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "[a-z]+-x*(ab)?";
  Tree wide("T_TAG %% '" + pattern + "'");
  EXPECT_NE(wide.p, nullptr);
  std::string many = "T_TAG %% 'a'";
  for (int i = 1; i < kvt::ubf::expr::kMaxPatterns; ++i) many += " || T_TAG %% 'a'";
  Tree most(many);
  EXPECT_NE(most.p, nullptr);
  // Just inside the bounds, and the printout of the deepest tree reads back.
  Tree deep(std::string(400, '(') + "1" + std::string(400, ')'));
  EXPECT_NE(deep.p, nullptr);
  std::string deepest = Printed(std::string(199, '-') + "1");
  ASSERT_FALSE(deepest.starts_with("ERR"));
  EXPECT_EQ(Printed(deepest), deepest);
}

// Matching takes time in proportion to the value, whatever the pattern: ones
// that make an engine copy or retry what they repeat still give their answer
// over a long value.
TEST(UbfExpr, PatternsAnswerOverLongValues) {
  Buf b(128 * 1024);
  const std::string as(20000, 'a');
  ASSERT_EQ(AddString(b, T_TAG, as.c_str()), 0);
  ASSERT_EQ(AddString(b, T_TAG, (as + "b").c_str()), 0);
  ASSERT_EQ(AddString(b, T_TAG, as.substr(0, 1000).c_str()), 0);
  ASSERT_EQ(AddString(b, T_TAG, (as + "x").c_str()), 0);
  std::string sequence;
  for (int i = 0; i < 4; ++i) sequence += "a{0,1000}";
  std::string groups;
  for (int i = 0; i < 4; ++i) groups += "(a{0,100}|b){0,10}*";
  const std::pair<std::string, int> cases[] = {
      {"T_TAG[2] %% 'a{1,100}{1,10}'", 1},
      {"T_TAG %% 'a{1,100}{1,10}'", 0},
      {"T_TAG[3] %% '" + sequence + "x'", 0},
      {"T_TAG[3] %% '" + groups + "x'", 1},
      {"T_TAG[1] %% '" + groups + "'", 1},
      {"T_TAG %% '(a|aa)*'", 1},
      {"T_TAG[1] %% '(a|aa)*'", 0},
      {"T_TAG %% 'a" + std::string(30, '+') + "'", 1},
      {"T_TAG[1] %% 'a" + std::string(30, '*') + "b'", 1},
      {"T_TAG[4] %% 'd" + std::string(30, '*') + "'", 1},  // absent: the empty text
      {"T_TAG %% '" + std::string(20, '(') + "a" +
           [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += ")+";
             return s;
           }() +
           "'",
       1},
      {"T_TAG[1] %% '.*b'", 1},
      {"T_TAG[1] !% '.*a'", 1},
  };
  for (const auto& [text, truth] : cases) {
    Tree t(text);
    ASSERT_NE(t.p, nullptr) << text.substr(0, 60) << ": " << Bstrerror(Berror);
    EXPECT_EQ(Bboolev(b, t.p), truth) << text.substr(0, 60);
  }
}

// What patterns mean: POSIX extended syntax over bytes, the whole value.
TEST(UbfExpr, PatternsReadAsPosixOverBytes) {
  Buf b;
  ASSERT_EQ(AddString(b, T_STRING, "line1\nline2"), 0);
  ASSERT_EQ(AddString(b, T_STRING, "\xe9t\xe9"), 0);
  ASSERT_EQ(AddString(b, T_STRING, "a.b]c"), 0);
  const std::pair<const char*, int> cases[] = {
      {"T_STRING %% 'line1.line2'", 1},  // "." matches a newline
      {"T_STRING %% '.*1$.*'", 0},       // $ only at the end of the value
      {"T_STRING %% '.*^line2'", 0},     // ^ only at its start
      {"T_STRING %% 'line[[:digit:]].*'", 1},
      {"T_STRING %% 'line1'", 0},             // the whole value, not a part
      {"T_STRING[1] %% '[\xe0-\xff]t.'", 1},  // bytes, not UTF-8
      {"T_STRING[2] %% 'a[.]b[]]c'", 1},
      {"T_STRING[2] %% '(a|a\\.b)(]c|\\]c)'", 1},
      {"T_STRING[2] %% 'a.b]c|x'", 1},
  };
  for (auto [text, truth] : cases) {
    Tree t(text);
    ASSERT_NE(t.p, nullptr) << text << ": " << Bstrerror(Berror);
    EXPECT_EQ(Bboolev(b, t.p), truth) << text;
  }
}

TEST(UbfExpr, RegisteredFunctionsGetTheBufferAndTheirName) {
  Buf b;
  ASSERT_EQ(Bboolsetcbf("counter", CountCalls), 0);
  Tree t("counter() + counter() == 3");
  ASSERT_NE(t.p, nullptr);
  g_calls = 0;
  EXPECT_EQ(Bboolev(b, t.p), 1);
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(g_seen_buffer, b.get());
  EXPECT_EQ(g_seen_name, "counter");
  EXPECT_EQ(Bboolev(b, t.p), 0);  // 3 + 4 now; the name the callee changed was a copy
  EXPECT_EQ(g_seen_name, "counter");

  // A new registration serves later compilations; removing one refuses them.
  ASSERT_EQ(Bboolsetcbf("counter", Seven), 0);
  Tree again("counter()");
  EXPECT_EQ(Bfloatev(b, again.p), 7);
  ASSERT_EQ(Bboolsetcbf("counter", nullptr), 0);
  EXPECT_EQ(Bboolco("counter()"), nullptr);
  EXPECT_EQ(Berror, BBADNAME);

  EXPECT_EQ(Bboolsetcbf(nullptr, Seven), -1);
  EXPECT_EQ(Berror, BEINVAL);
  EXPECT_EQ(Bboolsetcbf("not a name", Seven), -1);
  EXPECT_EQ(Bboolsetcbf("", Seven), -1);
}

TEST(UbfExpr, BadBuffersAndTrees) {
  Buf b;
  Tree t("1");
  EXPECT_EQ(Bboolev(nullptr, t.p), -1);
  EXPECT_EQ(Berror, BNOTFLD);
  EXPECT_EQ(Bfloatev(nullptr, t.p), -1);
  EXPECT_EQ(Bboolev(b, nullptr), -1);
  EXPECT_EQ(Berror, BEINVAL);
  char not_a_tree[64] = {};
  EXPECT_EQ(Bboolev(b, not_a_tree), -1);
  EXPECT_EQ(Berror, BEINVAL);
  Berror = 0;
  Bboolpr(nullptr, stdout);
  EXPECT_EQ(Berror, BEINVAL);
  Bboolpr(t.p, nullptr);
  EXPECT_EQ(Berror, BEINVAL);
  Btreefree(nullptr);
  Btreefree(not_a_tree);  // left alone
}
