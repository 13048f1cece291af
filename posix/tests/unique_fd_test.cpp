/*
 * Opens real descriptors, passes them through UniqueFd and asks the kernel whether each number is
 * still open. This shows both that an owner closes what it holds and that moved-from or released
 * owners close nothing.
 */
#include "posix/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// F_GETFD changes nothing and fails on a closed number. The answer is about the number, so it
// holds only until another open reuses it.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int OpenFd() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesWhenItsScopeEnds) {
  int raw = OpenFd();
  {
    posix::UniqueFd fd(raw);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFd, EmptyAndFailedDescriptorsHoldNothing) {
  posix::UniqueFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
  posix::UniqueFd failed(open("/nonexistent/file", O_RDONLY));
  EXPECT_FALSE(failed);
}

TEST(UniqueFd, MoveHandsOverAndLeavesTheSourceEmpty) {
  int raw = OpenFd();
  posix::UniqueFd a(raw);
  posix::UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);

  // Assignment closes what the target held and takes the source's.
  int other = OpenFd();
  posix::UniqueFd c(other);
  c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(c.get(), raw);
  EXPECT_FALSE(IsOpen(other));
  EXPECT_TRUE(IsOpen(raw));

  // The emptied sources close nothing when they end or are reset.
  a.reset();
  b.reset();
  EXPECT_TRUE(IsOpen(raw));

  auto& self = c;
  // release empties c before reset stores the same number again, so reset finds -1 as the old
  // value and closes nothing.
  c = std::move(self);
  EXPECT_EQ(c.get(), raw);
  EXPECT_TRUE(IsOpen(raw));
}

TEST(UniqueFd, ResetClosesTheOldDescriptor) {
  int first = OpenFd();
  // Opened while first is still open, so the two numbers differ.
  int second = OpenFd();
  posix::UniqueFd fd(first);
  fd.reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(fd.get(), second);
  fd.reset(second);
  EXPECT_TRUE(IsOpen(second));
  fd.reset();
  EXPECT_FALSE(fd);
  EXPECT_FALSE(IsOpen(second));
}

TEST(UniqueFd, ReleaseGivesUpOwnership) {
  int raw = OpenFd();
  {
    posix::UniqueFd fd(raw);
    EXPECT_EQ(fd.release(), raw);
    EXPECT_FALSE(fd);
  }
  EXPECT_TRUE(IsOpen(raw));
  // No owner is left after release, so the test closes it itself.
  close(raw);
}

}  // namespace
