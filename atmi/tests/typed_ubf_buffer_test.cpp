// Buffer maintenance, printing and serialization through the typed view.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "testsupport/process.hpp"
#include "typed_ubf_fixture.hpp"

using namespace atmitest;

namespace {

class UbfBuffer : public UbfTest {
 protected:
  // BChg sets occurrence 0, but BAdd appends. Calling this on a buffer that still holds T_LONG
  // therefore adds two more occurrences instead of resetting them.
  void Fill() {
    ASSERT_OK(ub_.BChg(F_TAG, 0, std::string("probe-1")));
    ASSERT_OK(ub_.BChg(F_TEMP, 0, 21.5));
    ASSERT_OK(ub_.BAdd(T_LONG, 1));
    ASSERT_OK(ub_.BAdd(T_LONG, 2));
  }
  // The (identifier, occurrence) pairs of a full walk.
  std::set<std::pair<int, int>> Walk(atmi::TypedUBF& ub) {
    std::set<std::pair<int, int>> seen;
    // Passing true starts the walk from the beginning and false continues it. The end arrives as
    // an error with -1 for both identifier and occurrence, so an empty buffer ends the loop on its
    // first call.
    for (bool first = true;; first = false) {
      auto [id, occ, err] = ub.BNext(first);
      if (err) {
        EXPECT_EQ(id, -1);
        EXPECT_EQ(occ, -1);
        break;
      }
      seen.insert({id, occ});
    }
    return seen;
  }
};

TEST_F(UbfBuffer, BNextWalksEveryOccurrenceOnce) {
  EXPECT_TRUE(Walk(ub_).empty());
  Fill();
  EXPECT_EQ(Walk(ub_),
            (std::set<std::pair<int, int>>{{F_TAG, 0}, {F_TEMP, 0}, {T_LONG, 0}, {T_LONG, 1}}));
}

TEST_F(UbfBuffer, DeletingAndProjecting) {
  Fill();
  ASSERT_OK(ub_.BDel(T_LONG, 0));
  // Deleting occurrence 0 moves the later ones down, so the value 2 is now found at occurrence 0.
  EXPECT_EQ(ub_.BGetInt64(T_LONG, 0).first, 2);
  EXPECT_TRUE(ub_.BDel(T_LONG, 5));
  ASSERT_OK(ub_.BDelAll(T_LONG));
  EXPECT_FALSE(ub_.BPres(T_LONG, 0));
  // Deleting all occurrences of a field that is absent is an error, not a silent success.
  EXPECT_TRUE(ub_.BDelAll(T_LONG));

  Fill();
  ASSERT_OK(ub_.BDelete({F_TAG, F_TEMP}));
  EXPECT_EQ(Walk(ub_), (std::set<std::pair<int, int>>{{T_LONG, 0}, {T_LONG, 1}}));

  // T_LONG survived the BDelete, so this second filling brings it to four occurrences. BProj then
  // has to remove them all.
  Fill();
  ASSERT_OK(ub_.BProj({F_TEMP}));
  EXPECT_EQ(Walk(ub_), (std::set<std::pair<int, int>>{{F_TEMP, 0}}));
  // An empty list means that no field is kept, not that no projection takes place.
  ASSERT_OK(ub_.BProj({}));
  EXPECT_TRUE(Walk(ub_).empty());
}

TEST_F(UbfBuffer, SizesLengthsAndTypes) {
  auto [size, e1] = ub_.BSizeof();
  auto [used_empty, e2] = ub_.BUsed();
  ASSERT_OK(e1);
  ASSERT_OK(e2);
  Fill();
  auto [used, e3] = ub_.BUsed();
  auto [unused, e4] = ub_.BUnused();
  ASSERT_OK(e3);
  ASSERT_OK(e4);
  EXPECT_GT(used, used_empty);
  // Used and unused bytes add up to the whole size, so the buffer's own bookkeeping is part of the
  // used count.
  EXPECT_EQ(used + unused, size);
  EXPECT_EQ(ub_.BLen(F_TAG, 0).first, 8);  // "probe-1" and its zero byte
  // A missing occurrence gives -1, which cannot be confused with a real length.
  EXPECT_EQ(ub_.BLen(F_TAG, 1).first, -1);

  EXPECT_EQ(ub_.BType(F_TEMP).first, "double");
  EXPECT_EQ(ub_.BType(T_CARRAY).first, "carray");
  // The field types in test_fields.hpp run from 0 to 6, so type 7 has no name.
  auto [name, err] = ub_.BType(Fid(7, 1));
  EXPECT_EQ(name, "");
  EXPECT_TRUE(err);

  // Memory that holds no UBF buffer.
  alignas(8) char plain[1024] = {};
  atmi::ATMIBuf pb(plain, sizeof plain);
  atmi::TypedUBF pv(pb);
  EXPECT_TRUE(ub_.BIsUBF());
  EXPECT_FALSE(pv.BIsUBF());
  // Zeroed memory that never went through BInit is recognised as no buffer, and the size query
  // gives -1 together with an error.
  EXPECT_EQ(pv.BUsed().first, -1);
  EXPECT_TRUE(pv.BUsed().second);
}

TEST_F(UbfBuffer, BetweenTwoBuffers) {
  alignas(8) char mem[8192];
  atmi::ATMIBuf other_buf(mem, sizeof mem);
  atmi::TypedUBF other(other_buf);
  // The array starts with arbitrary contents. BInit has to turn it into an empty buffer before
  // another call may use it.
  ASSERT_OK(other.BInit(sizeof mem));
  EXPECT_TRUE(other.BIsUBF());
  Fill();

  ASSERT_OK(other.BCpy(ub_));
  EXPECT_EQ(Walk(other), Walk(ub_));
  ASSERT_OK(other.BConcat(ub_));
  // BConcat appends even where a field already exists: two occurrences from the copy plus two from
  // ub_ make four.
  EXPECT_EQ(other.BOccur(T_LONG).first, 4);

  ASSERT_OK(other.BProjCpy(ub_, {F_TAG}));
  // BProjCpy replaces what the target held, so the four T_LONG occurrences are gone.
  EXPECT_EQ(Walk(other), (std::set<std::pair<int, int>>{{F_TAG, 0}}));
  ASSERT_OK(ub_.BChg(F_TAG, 0, std::string("new")));
  // BUpdate overwrites the occurrence of F_TAG that exists and adds those of T_LONG that are
  // missing. That gives two of them, where BConcat would also have added a second F_TAG.
  ASSERT_OK(other.BUpdate(ub_));
  EXPECT_EQ(other.BGetString(F_TAG, 0).first, "new");
  EXPECT_EQ(other.BOccur(T_LONG).first, 2);

  atmi::ATMIBuf null_buf;
  atmi::TypedUBF none(null_buf);
  EXPECT_TRUE(other.BCpy(none));
}

// Standard output of f, caught through a file.
std::string StdoutOf(const std::function<void()>& f) {
  std::string path = testsupport::MakeTempDir("atmi-print") + "/out";
  // Text already waiting in the stream must go to the real output first, or it would end up in the
  // file.
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  f();
  // The flush must come before descriptor 1 is restored. Otherwise the output of f would still sit
  // in the stream and miss the file.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return testsupport::ReadFile(path);
}

TEST_F(UbfBuffer, BSprintIsWhatBPrintPrints) {
  // The first round compares the outputs of an empty buffer and fills it at its end; the second
  // compares the filled one.
  for (int round = 0; round < 2; ++round) {
    atmi::UBFError print_err;
    std::string printed = StdoutOf([&] { print_err = ub_.BPrint(); });
    ASSERT_OK(print_err);
    auto [text, err] = ub_.BSprint();
    ASSERT_OK(err);
    EXPECT_EQ(text, printed);
    if (round == 0) {
      EXPECT_EQ(text, "");  // an empty buffer prints nothing
      Fill();
      // A zero byte and a newline inside the array are the bytes most likely to cut or split a
      // printout.
      ASSERT_OK(ub_.BChg(T_CARRAY, 0, std::vector<uint8_t>{'a', 0, '\n', 'b'}));
    }
  }
  EXPECT_NE(ub_.BSprint().first.find("F_TAG"), std::string::npos);
}

TEST_F(UbfBuffer, BExtReadLoadsThePrintoutAndStopsAtAZeroByte) {
  Fill();
  ASSERT_OK(ub_.BChg(T_CARRAY, 0, std::vector<uint8_t>{'a', 0, '\n', 'b'}));
  std::string text = ub_.BSprint().first;

  alignas(8) char mem[8192];
  atmi::ATMIBuf copy_buf(mem, sizeof mem);
  atmi::TypedUBF copy(copy_buf);
  ASSERT_OK(copy.BInit(sizeof mem));
  ASSERT_OK(copy.BExtRead(text));
  // Comparing the two printouts checks fields, occurrences and values at once, including the zero
  // byte and newline of the array.
  EXPECT_EQ(copy.BSprint().first, text);

  ASSERT_OK(copy.BInit(sizeof mem));
  // The zero byte is added as a separate string because inside a literal it would end the text
  // there. Loading stops at it without an error, so F_TAG arrives and T_LONG does not.
  std::string cut = "F_TAG\tbefore\n" + std::string(1, '\0') + "T_LONG\t9\n";
  ASSERT_OK(copy.BExtRead(cut));
  EXPECT_EQ(copy.BGetString(F_TAG, 0).first, "before");
  EXPECT_FALSE(copy.BPres(T_LONG, 0));

  auto err = copy.BExtRead("NO_SUCH_FIELD\t1\n");
  EXPECT_TRUE(err);
  // The failure comes from the UBF layer, so the error carries a UBF record.
  EXPECT_NE(err.UbfRecord(), nullptr);
}

TEST_F(UbfBuffer, BWriteThenBReadGivesAnEqualBuffer) {
  Fill();
  ASSERT_OK(ub_.BChg(T_CARRAY, 0, std::vector<uint8_t>(3000, 7)));
  auto [image, err] = ub_.BWrite();
  ASSERT_OK(err);
  ASSERT_FALSE(image.empty());
  EXPECT_LT(image.size(), 65536u);  // the bytes written, not the area

  alignas(8) char mem[16384];
  atmi::ATMIBuf copy_buf(mem, sizeof mem);
  atmi::TypedUBF copy(copy_buf);
  ASSERT_OK(copy.BInit(sizeof mem));
  ASSERT_OK(copy.BRead(image));
  EXPECT_EQ(copy.BSprint().first, ub_.BSprint().first);

  // A cut or empty image is refused with an error.
  image.pop_back();
  EXPECT_TRUE(copy.BRead(image));
  EXPECT_TRUE(copy.BRead({}));
}

TEST_F(UbfBuffer, OversizedOutputIsRefusedNotCut) {
  // The eight arrays hold 480000 bytes, which need the larger buffer. They exceed the 65536-byte
  // area for images, and with each byte escaped to at least two characters the printout exceeds
  // its area too.
  ASSERT_FALSE(ub_.TpRealloc(1024 * 1024));
  std::vector<uint8_t> chunk(60000, '\\');  // each byte prints escaped
  for (int i = 0; i < 8; ++i) ASSERT_OK(ub_.BAdd(T_CARRAY, chunk));
  auto [image, werr] = ub_.BWrite();
  EXPECT_EQ(werr.Code(), BNOSPACE);
  EXPECT_TRUE(image.empty());
  auto [text, perr] = ub_.BSprint();
  EXPECT_EQ(perr.Code(), BNOSPACE);
  EXPECT_EQ(text, "");
}

// Outputs that fill their area exactly come back whole; one byte more gives
// BNOSPACE. A buffer holding one byte array of n bytes has an image of n + 28
// bytes and a printout of n + 10 ("T_CARRAY", a tab, the bytes, a newline);
// the printout's area also holds its ending zero.
TEST_F(UbfBuffer, OutputsFillTheirAreaExactlyAndNoFurther) {
  constexpr long kRoom = 1024 * 1024;
  ASSERT_FALSE(ub_.TpRealloc(kRoom));
  auto mem = std::make_unique<char[]>(kRoom);
  atmi::ATMIBuf copy_buf(mem.get(), kRoom);
  atmi::TypedUBF copy(copy_buf);
  struct Case {
    size_t size;
    bool fits;
  };
  for (auto [size, fits] : {Case{65535, true}, {65536, true}, {65537, false}, {200000, false}}) {
    SCOPED_TRACE(size);
    // BChg replaces occurrence 0, so each round holds one array only. For size 65536 the array has
    // 65508 bytes, and the 28 bytes around it fill the area exactly.
    ASSERT_OK(ub_.BChg(T_CARRAY, 0, std::vector<uint8_t>(size - 28, 'i')));
    auto [image, err] = ub_.BWrite();
    if (!fits) {
      EXPECT_EQ(err.Code(), BNOSPACE);
      EXPECT_TRUE(image.empty());
      continue;
    }
    ASSERT_OK(err);
    EXPECT_EQ(image.size(), size);
    ASSERT_OK(copy.BInit(kRoom));
    ASSERT_OK(copy.BRead(image));
    EXPECT_EQ(copy.BGetByteArr(T_CARRAY, 0).first, ub_.BGetByteArr(T_CARRAY, 0).first);
  }
  // The limit is one lower than the area because of the ending zero: 655349 bytes and 10 more
  // print as 655359 characters, and the zero takes the last of 655360 places.
  for (auto [size, fits] : {Case{655358, true}, {655359, true}, {655360, false}, {700000, false}}) {
    SCOPED_TRACE(size);
    // The letter 'p' prints as itself, so the length of the printout follows directly from the
    // array's size.
    ASSERT_OK(ub_.BChg(T_CARRAY, 0, std::vector<uint8_t>(size - 10, 'p')));
    auto [text, err] = ub_.BSprint();
    if (!fits) {
      EXPECT_EQ(err.Code(), BNOSPACE);
      EXPECT_EQ(text, "");
      continue;
    }
    ASSERT_OK(err);
    EXPECT_EQ(text.size(), size);
    ASSERT_OK(copy.BInit(kRoom));
    ASSERT_OK(copy.BExtRead(text));
    EXPECT_EQ(copy.BLen(T_CARRAY, 0).first, static_cast<int>(size - 10));
  }
}

}  // namespace
