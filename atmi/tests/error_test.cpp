// The error objects of both layers and the buffer handle.
#include <gtest/gtest.h>

#include "atmi/atmi.hpp"
#include "atmi/typed_ubf.hpp"
#include "kvt/calls.h"

namespace {

TEST(Errors, NullErrorIsSuccessAndAnswersSafely) {
  // A default-constructed error holds no record, so each accessor needs an answer without one:
  // code 0, empty text and null record pointers.
  atmi::ATMIError a;
  atmi::UBFError u;
  EXPECT_FALSE(a);
  EXPECT_FALSE(u);
  EXPECT_EQ(a.Code(), 0);
  EXPECT_EQ(a.Error(), "");
  EXPECT_EQ(u.Message(), "");
  EXPECT_EQ(a.Record(), nullptr);
  EXPECT_EQ(u.UbfRecord(), nullptr);
  EXPECT_EQ(u.AtmiRecord(), nullptr);
}

TEST(Errors, RenderCodeColonBlankMessage) {
  struct Case {
    int code;
    std::string message;
    std::string rendered;
  } cases[] = {{12, "ATMI Server failed", "12: ATMI Server failed"},
               {14, "Invalid field", "14: Invalid field"},
               {4, "", "4: "},
               {-3, "odd: text %s", "-3: odd: text %s"}};
  // The blank after the colon stays when the message is empty, so code 4 renders as "4: ". Message
  // text is never used as a format: the "%s" in the last case comes out unchanged.
  for (const auto& c : cases) {
    atmi::ATMIError a(c.code, c.message);
    atmi::UBFError fromUbf(atmi::ubfError{c.code, c.message});
    atmi::UBFError fromAtmi(atmi::atmiError{c.code, c.message});
    for (auto [code, message, error] :
         {std::tuple{a.Code(), a.Message(), a.Error()},
          std::tuple{fromUbf.Code(), fromUbf.Message(), fromUbf.Error()},
          std::tuple{fromAtmi.Code(), fromAtmi.Message(), fromAtmi.Error()}}) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(error, c.rendered);
    }
    // Only the record kind tells the two UBF errors apart.
    EXPECT_NE(fromUbf.UbfRecord(), nullptr);
    EXPECT_EQ(fromUbf.AtmiRecord(), nullptr);
    EXPECT_NE(fromAtmi.AtmiRecord(), nullptr);
    EXPECT_EQ(fromAtmi.UbfRecord(), nullptr);
  }
}

TEST(Errors, CopiesShareOneImmutableRecord) {
  atmi::ATMIError a(8, "x");
  atmi::ATMIError b = a;
  // Equal addresses, not just equal contents, show that copying an error does not duplicate its
  // record.
  EXPECT_EQ(a.Record(), b.Record());
}

TEST(Errors, MadeFromTheMiddlewaresCurrentError) {
  // Setting tperrno by hand stands in for a failed call, because NewAtmiError takes code and text
  // from the current value.
  tperrno = TPENOENT;
  atmi::ATMIError a = atmi::NewAtmiError();
  EXPECT_EQ(a.Code(), TPENOENT);
  EXPECT_EQ(a.Message(), tpstrerror(TPENOENT));

  Berror = BNOTPRES;
  // Reading the code through WrapBerror leaves Berror in place, so NewUBFError below still finds
  // BNOTPRES.
  EXPECT_EQ(atmi::WrapBerror(), BNOTPRES);
  atmi::UBFError u = atmi::NewUBFError();
  EXPECT_EQ(u.Code(), BNOTPRES);
  EXPECT_EQ(u.Message(), Bstrerror(BNOTPRES));
  EXPECT_NE(u.UbfRecord(), nullptr);
}

TEST(ATMIBuf, GetBufIsTheHandleItself) {
  char area[4];
  atmi::ATMIBuf b(area, 4);
  atmi::TypedBuffer& tb = b;
  // The result must be bound as a reference. With a copy, the write to got.C_len would not reach
  // b.
  atmi::ATMIBuf& got = tb.GetBuf();
  EXPECT_EQ(&got, &b);
  got.C_len = 2;
  EXPECT_EQ(b.C_len, 2);
}

TEST(ATMIBuf, TpReallocKeepsLengthAndReportsFailure) {
  char* p = tpalloc("UBF", nullptr, 1024);
  ASSERT_NE(p, nullptr);
  atmi::ATMIBuf b(p, 1024);
  // The room grows from 1024 to 65536 bytes but C_len stays 1024, so after TpRealloc C_len must
  // not be taken for the buffer's capacity.
  ASSERT_FALSE(b.TpRealloc(64 * 1024));
  EXPECT_NE(b.C_ptr, nullptr);
  EXPECT_EQ(b.C_len, 1024);

  // A refused size loses the handle's pointer; the caller still holds it.
  char* keep = b.C_ptr;
  atmi::ATMIError err = b.TpRealloc(-1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), TPEINVAL);
  EXPECT_EQ(b.C_ptr, nullptr);
  tpfree(keep);
}

}  // namespace
