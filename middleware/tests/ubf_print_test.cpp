// The text form: Bfprint and Bextread, and their round trip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ubf_fixture.hpp"

using namespace ubftest;

namespace {

// A buffer with every type, several occurrences, escapes and an unnamed field.
void FillEveryKind(UBFH* b) {
  ASSERT_EQ(AddShort(b, T_SHORT, -32768), 0);
  ASSERT_EQ(AddLong(b, T_LONG, 9223372036854775807L), 0);
  ASSERT_EQ(AddChar(b, T_CHAR, '\\'), 0);
  ASSERT_EQ(AddChar(b, T_CHAR, '\0'), 0);
  ASSERT_EQ(AddChar(b, T_CHAR, '\xe9'), 0);
  ASSERT_EQ(AddFloat(b, T_FLOAT, 0.1f), 0);
  // The negative float closest to zero, which a printout with too little range would turn into
  // zero.
  ASSERT_EQ(AddFloat(b, T_FLOAT, -std::numeric_limits<float>::denorm_min()), 0);
  // The round trip compares bytes, so the sign of -0.0 and the payload 0x2a of the second NaN must
  // survive the text, not just the numeric value.
  for (double d : {0.1, 1.0 / 3, -0.0, 1e-310, 21.5, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN(), std::nan("0x2a"),
                   -std::numeric_limits<double>::max()}) {
    ASSERT_EQ(AddDouble(b, T_DOUBLE, d), 0);
  }
  ASSERT_EQ(AddString(b, T_TAG, "plain text"), 0);
  ASSERT_EQ(AddString(b, T_TAG, ""), 0);
  ASSERT_EQ(AddString(b, T_TAG, " tab\there\nnew line\\ back\x7f\x01 "), 0);
  // These are the characters backslash, 0 and d at the start. Printing must double the backslash,
  // or reading back would make one carriage return of the three.
  ASSERT_EQ(AddString(b, T_TAG, "\\0d not an escape"), 0);
  // The length 7 is given because the first byte is a zero, where a plain C string would end.
  ASSERT_EQ(AddBytes(b, T_CARRAY, std::string("\0\x01\xff\n\r\t#", 7)), 0);
  ASSERT_EQ(AddBytes(b, T_CARRAY, ""), 0);
  ASSERT_EQ(AddLong(b, Bmkfldid(BFLD_LONG, 777), 42), 0);  // no name in any table
}

}  // namespace

TEST(UbfPrint, OneEscapedLinePerOccurrence) {
  Buf b;
  ASSERT_EQ(AddString(b, T_TAG, "a\tb\\c\n\xc3\xa9"), 0);
  ASSERT_EQ(AddString(b, T_TAG, "second"), 0);
  ASSERT_EQ(AddDouble(b, T_TEMP, 21.5), 0);
  ASSERT_EQ(AddChar(b, T_CHAR, '\x1b'), 0);
  ASSERT_EQ(AddBytes(b, T_CARRAY, std::string("\0z", 2)), 0);
  ASSERT_EQ(AddLong(b, Bmkfldid(BFLD_LONG, 777), -1), 0);
  // Fields come in order of identifier, not of adding. The long, added last, leads because its
  // type is 1; having no name, it prints as its number, (1 << 25) + 777 = 33555209. Control bytes
  // and bytes above ASCII become a backslash and two hex digits.
  EXPECT_EQ(Print(b),
            "33555209\t-1\n"
            "T_CHAR\t\\1b\n"
            "T_TEMP\t21.5\n"
            "T_TAG\ta\\09b\\\\c\\0a\\c3\\a9\n"
            "T_TAG\tsecond\n"
            "T_CARRAY\t\\00z\n");
  Buf empty;
  EXPECT_EQ(Print(empty), "");
}

TEST(UbfPrint, ExtreadReadsThePrintoutBackExactly) {
  Buf b;
  FillEveryKind(b);
  std::string text = Print(b);
  Buf back;
  ASSERT_EQ(ReadFrom(Bextread, back, text), 0) << Bstrerror(Berror) << "\n" << text;
  // Comparing raw bytes lets a NaN match itself, which comparing doubles would not.
  EXPECT_EQ(Contents(back), Contents(b)) << text;
  EXPECT_EQ(Print(back), text);
}

TEST(UbfPrint, ExtreadSkipsBlankAndCommentLinesAndAdds) {
  Buf b;
  ASSERT_EQ(AddString(b, T_TAG, "kept"), 0);
  // The carriage return is not part of "one", 33555209 stands for a field without a name, and the
  // last line, with no newline, still adds an empty string. With "kept" that makes three
  // occurrences of T_TAG.
  ASSERT_EQ(ReadFrom(Bextread, b,
                     "# a comment\n\n   \nT_TAG\tone\r\n33555209\t7\nT_TEMP\t-2.5e-3\nT_TAG\t"),
            0);
  EXPECT_EQ(Boccur(b, T_TAG), 3);
  EXPECT_EQ(GetText(b, T_TAG, 0), "kept");
  EXPECT_EQ(GetText(b, T_TAG, 1), "one");
  EXPECT_EQ(GetText(b, T_TAG, 2), "");
  EXPECT_EQ(GetDouble(b, T_TEMP), -0.0025);
  EXPECT_EQ(GetText(b, Bmkfldid(BFLD_LONG, 777)), "7");
}

// A text with any bad line adds nothing at all.
TEST(UbfPrint, ExtreadRefusesBadTextAndAddsNothing) {
  struct Case {
    const char* text;
    int err;
  };
  // The first two cases put a good line before the bad one, so adding line by line would leave
  // "ok" behind. 4294967296 is 2^32, too large for a 32-bit identifier.
  const Case cases[] = {
      {"T_TAG\tok\nT_TAG no tab\n", BSYNTAX},
      {"T_TAG\tok\nNO_SUCH\tx\n", BBADNAME},
      {"\tvalue\n", BSYNTAX},
      {"F-TAG\tx\n", BSYNTAX},
      {"0\tx\n", BBADFLD},
      {"T_TEMP\t21.5x\n", BBADCONV},
      {"T_TEMP\t\n", BBADCONV},
      {"T_SHORT\t40000\n", BBADCONV},
      {"T_CHAR\tab\n", BBADCONV},
      {"T_TAG\tbad escape \\q\n", BSYNTAX},
      {"T_TAG\tshort escape \\4\n", BSYNTAX},
      {"T_TAG\tzero \\00 inside\n", BSYNTAX},
      {"4294967296\tx\n", BBADFLD},
  };
  for (const Case& c : cases) {
    Buf b;
    ASSERT_EQ(AddDouble(b, T_TEMP, 1), 0);
    EXPECT_EQ(ReadFrom(Bextread, b, c.text), -1) << c.text;
    EXPECT_EQ(Berror, c.err) << c.text;
    EXPECT_EQ(Print(b), "T_TEMP\t1\n") << c.text;
  }
  alignas(8) char small[48];
  ASSERT_EQ(Binit(small, sizeof small), 0);
  // The two ten-character values do not fit together in the 32 bytes left after the 16 in use, and
  // the first is not kept either.
  EXPECT_EQ(ReadFrom(Bextread, small, "T_TAG\t0123456789\nT_TAG\t0123456789\n"), -1);
  EXPECT_EQ(Berror, BNOSPACE);
  EXPECT_EQ(Bused(small), 16);
}

TEST(UbfPrint, WriteErrorsAreReported) {
  Buf b;
  ASSERT_EQ(AddString(b, T_TAG, "more than eight bytes"), 0);
  // The printed line needs 28 bytes and the stream has room for 8. Such an error may show only
  // when the stream's buffer is written out, yet Bfprint itself must report it.
  char area[8];
  FILE* f = fmemopen(area, sizeof area, "w");
  EXPECT_EQ(Bfprint(b, f), -1);
  EXPECT_EQ(Berror, BEUNIX);
  std::fclose(f);
  EXPECT_EQ(Bfprint(b, nullptr), -1);
  EXPECT_EQ(Berror, BEINVAL);
  EXPECT_EQ(Bextread(b, nullptr), -1);
  EXPECT_EQ(Berror, BEINVAL);
}

// Bprint leaves its text to stdout's own buffering: a program that buffers
// standard output fully gets one write for many lines, not one per printout.
TEST(UbfPrint, BprintFollowsTheBufferingOfStandardOutput) {
  Buf b;
  ASSERT_EQ(AddString(b, T_TAG, "kept"), 0);
  int fds[2];
  // Non-blocking, so that reading an empty pipe fails at once instead of waiting forever.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  // Text still buffered at the fork would be copied into the child and written there too.
  std::fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 1: written out at once; 2: not there after the flush either.
    static char area[4096];
    char got[64];
    dup2(fds[1], 1);
    std::setvbuf(stdout, area, _IOFBF, sizeof area);
    // glibc writes out early once after setvbuf on a stream already in use.
    std::printf("%s\n", "settle");
    std::fflush(stdout);
    // "settle" and its newline are 7 bytes. The child leaves through _exit so that it neither
    // flushes stdio again nor runs the test program's exit handlers.
    if (read(fds[0], got, sizeof got) != 7) _exit(4);
    std::printf("%s\n", "before");
    if (Bprint(b) != 0) _exit(3);
    // The write end is still open, so an empty pipe gives -1 and not end of file; 0 or more means
    // that something was written early.
    if (read(fds[0], got, sizeof got) >= 0) _exit(1);
    std::fflush(stdout);
    // One read must return both lines together, in the order they were printed.
    ssize_t n = read(fds[0], got, sizeof got);
    const char want[] = "before\nT_TAG\tkept\n";
    _exit(n == static_cast<ssize_t>(sizeof want - 1) && std::memcmp(got, want, sizeof want - 1) == 0
              ? 0
              : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(fds[0]);
  close(fds[1]);
}
