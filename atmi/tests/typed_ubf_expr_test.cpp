// Expressions and program functions called from them.
#include "typed_ubf_expr.hpp"

#include "typed_ubf_fixture.hpp"

using namespace atmitest;

namespace {

using UbfExpr = UbfTest;

TEST_F(UbfExpr, RegisteredFunctionSeesTheEvaluatedBuffer) {
  struct Seen {
    char* ptr = nullptr;
    long len = -1;
    std::string name;
    double temp = 0;
    int calls = 0;
  } seen;
  // The function keeps a reference to the local seen, so it must not be called after this test.
  // The second registration of "probe" below replaces it in time.
  ASSERT_OK(atmi::BBoolSetCBF("probe", [&seen](atmi::TypedUBF& ub, std::string name) -> int64_t {
    seen.ptr = ub.GetBuf().C_ptr;
    seen.len = ub.GetBuf().C_len;
    seen.name = name;
    seen.temp = ub.BGetFloat64(F_TEMP, 0).first;
    ++seen.calls;
    return 7;
  }));
  ASSERT_OK(ub_.BChg(F_TEMP, 0, 21.5));

  auto [tree, err] = atmi::BBoolCo("probe() == 7 && F_TEMP > 20");
  ASSERT_OK(err);
  ASSERT_NE(tree.c_ptr, nullptr);
  // The function returns 7 and 21.5 is above 20, so both sides of the expression hold.
  EXPECT_TRUE(ub_.BBoolEv(tree));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.ptr, buf_.C_ptr);
  // The function gets a handle with the buffer's address but length 0, so it must not rely on
  // C_len.
  EXPECT_EQ(seen.len, 0);
  EXPECT_EQ(seen.name, "probe");
  EXPECT_EQ(seen.temp, 21.5);

  ASSERT_OK(ub_.BChg(F_TEMP, 0, 19.0));
  // The compiled tree is independent of the values: with 19.0 in the same buffer it now gives
  // false.
  EXPECT_FALSE(ub_.BBoolEv(tree));
  atmi::BTreeFree(tree);
  // BTreeFree clears the caller's pointer, which is what makes the repeated release harmless.
  EXPECT_EQ(tree.c_ptr, nullptr);
  atmi::BTreeFree(tree);  // a second release does nothing

  // A later registration of the name replaces the function.
  ASSERT_OK(atmi::BBoolSetCBF("probe", [](atmi::TypedUBF&, std::string) -> int64_t { return 3; }));
  auto [t2, err2] = atmi::BBoolCo("probe()");
  ASSERT_OK(err2);
  // The integer result 3 of the function arrives as a floating-point value.
  EXPECT_EQ(ub_.BFloatEv(t2), 3.0);
  atmi::BTreeFree(t2);
}

TEST_F(UbfExpr, FloatEvaluationAndFailures) {
  ASSERT_OK(ub_.BChg(F_TEMP, 0, 21.5));
  auto [tree, err] = atmi::BBoolCo("F_TEMP * 2");
  ASSERT_OK(err);
  EXPECT_EQ(ub_.BFloatEv(tree), 43.0);

  // Evaluating against memory that is no UBF buffer fails: false, no crash.
  alignas(8) char plain[1024] = {};
  atmi::ATMIBuf pb(plain, sizeof plain);
  EXPECT_FALSE(atmi::TypedUBF(pb).BBoolEv(tree));

  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  atmi::BBoolPr(tree, out);
  // Closing the stream brings text and size up to date, so they are read only afterwards. The
  // memory then belongs to the caller and is released with free.
  std::fclose(out);
  EXPECT_NE(std::string(text, size).find("F_TEMP"), std::string::npos);
  std::free(text);
  atmi::BTreeFree(tree);

  auto [bad, err2] = atmi::BBoolCo("F_TEMP >");
  // A failed compilation yields no tree, so there is nothing to release.
  EXPECT_EQ(bad.c_ptr, nullptr);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Code(), BSYNTAX);

  auto err3 = atmi::BBoolSetCBF("nil", nullptr);
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3.Code(), 14);
}

TEST_F(UbfExpr, CallbackWithoutFunctionGivesZero) {
  testing::internal::CaptureStderr();
  // The proxy is called directly with a name nobody registered. It cannot report an error to the
  // expression, so it returns 0 and names the function on standard error.
  EXPECT_EQ(atmi::c_expr_callback_proxy(buf_.C_ptr, const_cast<char*>("never_registered")), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("never_registered"), std::string::npos);

  // Writing to the map directly skips the registration. The function throws an int, so a handler
  // for std::exception alone would not stop it.
  atmi::exprfuncmap["boom"] = [](atmi::TypedUBF&, std::string) -> int64_t { throw 1; };
  testing::internal::CaptureStderr();
  EXPECT_EQ(atmi::c_expr_callback_proxy(buf_.C_ptr, const_cast<char*>("boom")), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
  // The map is shared by the whole process, so the throwing entry is removed again.
  atmi::exprfuncmap.erase("boom");
}

}  // namespace
