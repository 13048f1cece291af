// Field identifiers, field tables, error numbers and texts, bad handles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/ubf/fieldtable.hpp"
#include "testsupport/process.hpp"
#include "ubf_fixture.hpp"

using namespace ubftest;

// An identifier holds the field type above bit 25 and the field number in the low 25 bits. For
// string, type 5, 5 << 25 is 0x0A000000, and number 2001 is 0x7D1, which gives 0x0A0007D1. Double
// is type 4, hence 0x080007D2 for number 2002.
TEST(UbfFieldId, PacksTypeAndNumber) {
  EXPECT_EQ(Bmkfldid(BFLD_STRING, 2001), 0x0A0007D1);
  EXPECT_EQ(Bmkfldid(BFLD_DOUBLE, 2002), 0x080007D2);
  EXPECT_EQ(T_TAG, 0x0A0007D1);  // the generated header agrees
  EXPECT_EQ(T_TEMP, 0x080007D2);
  EXPECT_EQ(Bfldtype(T_TAG), BFLD_STRING);
  EXPECT_EQ(Bfldtype(T_TEMP), BFLD_DOUBLE);
  EXPECT_EQ(Bfldno(T_TEMP), 2002);
  EXPECT_STREQ(Btype(T_CARRAY), "carray");
  EXPECT_STREQ(Btype(T_SHORT), "short");

  // Types run from 0 (short) to 6 (carray), so 7 is the first value past the end.
  EXPECT_EQ(Bmkfldid(7, 1), BBADFLDID);
  EXPECT_EQ(Berror, BTYPERR);
  EXPECT_EQ(Bmkfldid(BFLD_LONG, 0), BBADFLDID);
  EXPECT_EQ(Berror, BBADFLD);
  // 1 << 25 is the smallest number that no longer fits in 25 bits; packed as it is, it would
  // change the type bits.
  EXPECT_EQ(Bmkfldid(BFLD_LONG, 1 << 25), BBADFLDID);
  // Shifted right by 25 bits this identifier gives type 63, which has no name, so Btype returns
  // null instead of a text.
  EXPECT_EQ(Btype(0x7F000001), nullptr);
  EXPECT_EQ(Berror, BTYPERR);
}

TEST(UbfFieldId, NamesFromTheTablesInTheEnvironment) {
  EXPECT_EQ(Bfldid("T_TAG"), T_TAG);
  EXPECT_EQ(Bfldid("T_CARRAY"), T_CARRAY);
  EXPECT_STREQ(Bfname(T_TEMP), "T_TEMP");
  EXPECT_STREQ(Bfname(T_STRING2), "T_STRING2");

  EXPECT_EQ(Bfldid("NO_SUCH"), BBADFLDID);
  EXPECT_EQ(Berror, BBADNAME);
  EXPECT_EQ(Bfldid(nullptr), BBADFLDID);
  EXPECT_EQ(Berror, BEINVAL);
  // The identifier is well formed but no table defines number 999. A failed lookup by identifier
  // reports BBADFLD, while a failed lookup by name reports BBADNAME.
  EXPECT_EQ(Bfname(Bmkfldid(BFLD_LONG, 999)), nullptr);
  EXPECT_EQ(Berror, BBADFLD);
  EXPECT_EQ(Bfname(0), nullptr);
}

TEST(UbfFieldTable, ParsesBasesCommentsAndBlankLines) {
  kvt::ubf::FieldTable t;
  std::string detail;
  // A base applies to the lines after it: A stays at 1, while B becomes 1000 + 2 and C 1000 + 3.
  // The text also mixes in a leading blank, a tab, a carriage return, words after the type and a
  // comment at the end of a line, none of which may alter a definition.
  ASSERT_EQ(t.Add("# head\n\nA 1 short\n*base 1000\n B\t2 carray  trailing words\r\nC 3 long # c\n",
                  "t", &detail),
            0)
      << detail;
  EXPECT_EQ(t.IdOf("A"), Bmkfldid(BFLD_SHORT, 1));
  EXPECT_EQ(t.IdOf("B"), Bmkfldid(BFLD_CARRAY, 1002));
  EXPECT_EQ(t.IdOf("C"), Bmkfldid(BFLD_LONG, 1003));
  EXPECT_STREQ(t.NameOf(Bmkfldid(BFLD_CARRAY, 1002)), "B");
  // The same definition twice is harmless.
  EXPECT_EQ(t.Add("A 1 short\n", "u", &detail), 0);
  // Still three after four definition lines, since the repeated A is accepted without a second
  // entry.
  EXPECT_EQ(t.fields().size(), 3u);
}

TEST(UbfFieldTable, RefusesMalformedLines) {
  struct Case {
    const char* text;
    int line;
  };
  const Case cases[] = {
      {"A 1\n", 1},                       // no type
      {"A 1 int\n", 1},                   // unknown type
      {"A x short\n", 1},                 // number not a number
      {"A 0 short\n", 1},                 // number 0
      {"A 33554432 short\n", 1},          // number beyond 25 bits
      {"ok 1 short\n1A 2 short\n", 2},    // name not an identifier
      {"*base\n", 1},                     // base without a number
      {"*base 33554431\nA 1 long\n", 2},  // base pushes the number out of range
  };
  for (const Case& c : cases) {
    // A fresh table per case keeps the definitions of an earlier case from influencing the next
    // one.
    kvt::ubf::FieldTable t;
    std::string detail;
    EXPECT_EQ(t.Add(c.text, "f.fd", &detail), BFTSYNTAX) << c.text;
    EXPECT_EQ(detail, "f.fd:" + std::to_string(c.line) + ": field table syntax error") << c.text;
  }
  kvt::ubf::FieldTable t;
  std::string detail;
  ASSERT_EQ(t.Add("A 1 short\n", "a", &detail), 0);
  // Unlike an identical repetition, a known name with a different number is a conflict, and the
  // first definition stays in force.
  EXPECT_EQ(t.Add("A 2 short\n", "b", &detail), BFTSYNTAX);
  EXPECT_EQ(t.IdOf("A"), Bmkfldid(BFLD_SHORT, 1));  // the failed table added nothing
}

TEST(UbfFieldTable, LoadsAColonSeparatedListOfFiles) {
  testsupport::TempDir scratch("ubf-fd");
  const std::string& dir = scratch.path();
  std::ofstream(dir + "/a.fd") << "X 1 string\n";
  std::ofstream(dir + "/b.fd") << "Y 2 double\n";
  kvt::ubf::FieldTable t;
  std::string detail;
  // The doubled colon leaves an empty entry between the two paths, which is skipped rather than
  // opened as a file.
  EXPECT_EQ(t.Load(dir + "/a.fd::" + dir + "/b.fd", &detail), 0) << detail;
  EXPECT_EQ(t.IdOf("Y"), Bmkfldid(BFLD_DOUBLE, 2));
  EXPECT_EQ(t.Load(dir + "/missing.fd", &detail), BFTOPEN);
  EXPECT_EQ(detail, dir + "/missing.fd: cannot open field table: No such file or directory");
}

// Whatever the path names, reading it is bounded: a FIFO is not waited on, a
// device or a huge file is not read into memory.
TEST(UbfFieldTable, ReadsOnlyRegularFilesOfASaneSize) {
  testsupport::TempDir scratch("ubf-fd");
  const std::string& dir = scratch.path();
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would never
  // return.
  ASSERT_EQ(mkfifo((dir + "/fifo.fd").c_str(), 0600), 0);
  std::ofstream(dir + "/huge.fd").close();
  // Extending an empty file with truncate gives it a size one byte over the limit without writing
  // that much data.
  ASSERT_EQ(truncate((dir + "/huge.fd").c_str(), kvt::ubf::kMaxFieldTableBytes + 1), 0);
  std::ofstream(dir + "/good.fd") << "GOOD 1 long\n";
  ASSERT_EQ(symlink((dir + "/good.fd").c_str(), (dir + "/link.fd").c_str()), 0);
  struct Case {
    std::string path;
    std::string err;  // empty: loads
  } cases[] = {
      {dir + "/fifo.fd", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir, "not a regular file"},
      {dir + "/huge.fd", "larger than 16777216 bytes"},
      {dir + "/link.fd", ""},  // a link to a regular file is read
  };
  for (const Case& c : cases) {
    // The load happens in a child process with a ten second limit, so a read that blocks or never
    // ends shows up as a failed case instead of hanging the whole test program.
    auto r = testsupport::Run({testsupport::BinDir() + "/kvtfdgen", "-o", dir + "/out.h", c.path},
                              "", {}, std::chrono::seconds(10));
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_status, 0) << c.path << ": " << r.err;
    } else {
      EXPECT_EQ(r.exit_status, 1) << c.path;
      EXPECT_EQ(r.err, "kvtfdgen: " + c.path + ": cannot open field table: " + c.err + "\n");
    }
  }
}

TEST(UbfFieldTable, GeneratorWritesConstantsAndReportsErrors) {
  testsupport::TempDir scratch("ubf-fdgen");
  const std::string& dir = scratch.path();
  std::ofstream(dir + "/bad.fd") << "GOOD 1 long\nBAD 2 nosuchtype\n";
  auto bad = testsupport::Run({testsupport::BinDir() + "/kvtfdgen", dir + "/bad.fd"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.err, "kvtfdgen: " + dir + "/bad.fd:2: field table syntax error\n");

  auto good = testsupport::Run({testsupport::BinDir() + "/kvtfdgen", "-o", dir + "/out.h",
                                KVT_TEST_TABLES_DIR "/ubf_reading.fd"});
  EXPECT_EQ(good.exit_status, 0) << good.err;
  std::string header = testsupport::ReadFile(dir + "/out.h");
  // The generated text must carry the same value that T_TAG has in the header this test was
  // compiled with.
  EXPECT_NE(header.find("#define T_TAG 0x0A0007D1 /* number 2001, string */\n"), std::string::npos)
      << header;
}

TEST(UbfErrors, NumbersHaveTexts) {
  const std::pair<int, const char*> cases[] = {
      {BMINVAL, "no error"},
      {BNOTFLD, "buffer is not a UBF buffer"},
      {BNOSPACE, "no space in buffer"},
      {BNOTPRES, "field not present"},
      {BBADFLD, "bad field identifier"},
      {BTYPERR, "bad field type"},
      {BBADNAME, "unknown field or function name"},
      {BSYNTAX, "syntax error"},
      {BEINVAL, "invalid argument"},
      {BBADCONV, "bad conversion"},
      {BBADIMAGE, "malformed buffer image"},
      {BLIMIT, "limit exceeded"},
      {-1, "unknown error"},
      {BMAXVAL + 1, "unknown error"},
  };
  // The last two cases lie just outside the range at either end and must yield a text too, not a
  // null pointer.
  for (auto [err, text] : cases) EXPECT_STREQ(Bstrerror(err), text) << err;
}

TEST(UbfErrors, BerrorIsPerThread) {
  Berror = BNOSPACE;
  // Starting from -1 shows that the thread really stored its own initial Berror, BMINVAL, and not
  // the BNOSPACE set by the main thread. The join comes before the checks, so both writes are
  // finished when they are read.
  int other = -1;
  std::thread([&] {
    other = Berror;
    Berror = BSYNTAX;
  }).join();
  EXPECT_EQ(other, BMINVAL);
  EXPECT_EQ(Berror, BNOSPACE);
}

// Threads that need a name at the same moment share one load of the tables,
// each working on a buffer of its own. The death-test style runs the body in a
// fresh process, where nothing is loaded yet.
TEST(UbfFieldId, ThreadsLoadTheTablesOnceWhileEachFillsItsOwnBuffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations that fail in the child process would not be counted in the parent, so the outcome
  // travels as the exit status: 0 when all eight threads succeeded.
  EXPECT_EXIT(
      {
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          // The index is captured by value because the loop goes on changing it while the thread
          // runs. Odd threads ask for T_TAG and even ones for T_STRING2, so different names
          // compete for the first load.
          threads.emplace_back([&good, i] {
            BFLDID id = Bfldid(i % 2 ? "T_TAG" : "T_STRING2");
            const char* name = Bfname(id);
            Buf b;
            std::string tag = "t" + std::to_string(i);
            if (id != BBADFLDID && name != nullptr && AddString(b, id, tag.c_str()) == 0 &&
                GetText(b, id) == tag)
              ++good;
          });
        }
        for (auto& t : threads) t.join();
        std::exit(good == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every call given a null handle, a block that is no UBF buffer, or a header
// whose used size exceeds its total fails with BNOTFLD and touches nothing.
TEST(UbfErrors, BadHandlesAreRefused) {
  alignas(8) char junk[64] = "this is not a buffer at all";
  alignas(8) char lying[64];
  // Binit writes a valid header first, so the used size changed below is the sole thing wrong with
  // this buffer.
  ASSERT_EQ(Binit(lying, sizeof lying), 0);
  lying[8] = 100;  // used (little-endian low byte) beyond the total of 64
  char before[64];
  std::memcpy(before, junk, sizeof junk);
  char val[64];
  BFLDLEN len = sizeof val;
  BFLDID id = BFIRSTFLDID;
  BFLDOCC occ = 0;
  // BBADFLDID marks the end of an identifier list.
  const BFLDID list[] = {T_TAG, BBADFLDID};
  long lv = 1;
  FILE* f = std::tmpfile();
  for (UBFH* b : {static_cast<UBFH*>(nullptr), junk, lying}) {
    // A braced list is evaluated from left to right, so the calls run in the order written and
    // Berror afterwards is the one left by Bextread.
    const int results[] = {
        Bget(b, T_TAG, 0, val, &len),
        CBget(b, T_TAG, 0, val, &len, BFLD_STRING),
        CBchg(b, T_TAG, 0, "x", 0, BFLD_STRING),
        CBadd(b, T_LONG, reinterpret_cast<char*>(&lv), 0, BFLD_LONG),
        Bdel(b, T_TAG, 0),
        Bdelall(b, T_TAG),
        Bdelete(b, list),
        Bproj(b, list),
        Boccur(b, T_TAG),
        Blen(b, T_TAG, 0),
        Bnext(b, &id, &occ, nullptr, nullptr),
        static_cast<int>(Bused(b)),
        static_cast<int>(Bunused(b)),
        static_cast<int>(Bsizeof(b)),
        Bprint(b),
        Bwrite(b, f),
        Bread(b, f),
        Bextread(b, f),
    };
    for (size_t i = 0; i < std::size(results); ++i) {
      EXPECT_EQ(results[i], -1) << "call " << i;
    }
    EXPECT_EQ(Berror, BNOTFLD);
    // Bpres answers a yes or no question, so a bad handle reads as "not present" rather than -1.
    EXPECT_EQ(Bpres(b, T_TAG, 0), 0);
    EXPECT_NE(Bisubf(b), 1);
  }
  std::fclose(f);
  Buf good;
  // With two handles, either one may be the bad one: here the source, in the next call the
  // destination.
  EXPECT_EQ(Bcpy(good, junk), -1);
  EXPECT_EQ(Bconcat(junk, good), -1);
  EXPECT_EQ(Bupdate(good, nullptr), -1);
  EXPECT_EQ(Bprojcpy(nullptr, good, list), -1);
  // The copy was taken before the loop, so this covers the writing calls above as well as Bconcat
  // with junk as its destination.
  EXPECT_EQ(std::memcmp(before, junk, sizeof junk), 0);
}

TEST(UbfErrors, BadIdentifiersAndArgumentsAreRefused) {
  Buf b;
  ASSERT_EQ(AddString(b, T_TAG, "x"), 0);
  char val[16];
  BFLDLEN len = sizeof val;
  // Three ways to be invalid: all zero, an unknown type 63, and a valid type whose number is 0,
  // since the mask clears the low 25 bits and leaves 0x02000000.
  const BFLDID bad_ids[] = {0, 0x7F000001, Bmkfldid(BFLD_LONG, 1) & ~0x1FFFFFF};
  for (BFLDID id : bad_ids) {
    EXPECT_EQ(Bget(b, id, 0, val, &len), -1);
    EXPECT_EQ(Berror, BBADFLD);
    EXPECT_EQ(CBchg(b, id, 0, "1", 0, BFLD_STRING), -1);
    EXPECT_EQ(Berror, BBADFLD);
    EXPECT_EQ(Boccur(b, id), -1);
  }
  EXPECT_EQ(Bget(b, T_TAG, -1, val, &len), -1);
  EXPECT_EQ(Berror, BEINVAL);
  EXPECT_EQ(CBget(b, T_TAG, 0, val, &len, 7), -1);
  EXPECT_EQ(Berror, BTYPERR);
  EXPECT_EQ(CBchg(b, T_TAG, 0, nullptr, 0, BFLD_STRING), -1);
  EXPECT_EQ(Berror, BEINVAL);
  EXPECT_EQ(CBadd(b, T_CARRAY, "ab", -1, BFLD_CARRAY), -1);
  EXPECT_EQ(Berror, BEINVAL);
  EXPECT_EQ(Bget(b, T_TAG, 0, val, nullptr), -1);  // a string needs its room
  EXPECT_EQ(Berror, BEINVAL);
  // The valid T_TAG comes before the bad entry on purpose. The value is still there at the end, so
  // the list is checked as a whole before anything is deleted.
  const BFLDID bad_list[] = {T_TAG, 0x7F000001, BBADFLDID};
  EXPECT_EQ(Bdelete(b, bad_list), -1);
  EXPECT_EQ(Berror, BBADFLD);
  EXPECT_EQ(Bproj(b, nullptr), -1);
  EXPECT_EQ(Berror, BEINVAL);
  EXPECT_EQ(GetText(b, T_TAG), "x");
}
