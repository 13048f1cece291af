// A fresh UBF buffer from the middleware, viewed by a TypedUBF.
#pragma once

#include <gtest/gtest.h>

#include "atmi/typed_ubf.hpp"
#include "kvt/calls.h"
#include "test_fields.hpp"

namespace atmitest {

class UbfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buf_.C_ptr = tpalloc("UBF", nullptr, 64 * 1024);
    buf_.C_len = 64 * 1024;
    ASSERT_NE(buf_.C_ptr, nullptr);
  }
  void TearDown() override { tpfree(buf_.C_ptr); }

  atmi::ATMIBuf buf_;
  atmi::TypedUBF ub_{buf_};
};

// Fails the test with the error's text when err is set.
#define ASSERT_OK(expr)                                  \
  do {                                                   \
    const auto& err_ = (expr);                           \
    ASSERT_FALSE(err_) << #expr << ": " << err_.Error(); \
  } while (0)

}  // namespace atmitest
