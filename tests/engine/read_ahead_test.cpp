#include "engine/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t BLOCK = read_ahead::BLOCK;

// Bytes that differ from their neighbours and are never zero, so that a
// piece out of place or repeated shows.
std::string pattern(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(1 + (i * 7 + i / 251) % 253);
  return text;
}

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_set_t processors;
    if (sched_getaffinity(0, sizeof processors, &processors) == 0 && CPU_COUNT(&processors) < 2) {
      GTEST_SKIP() << "bound to one processor: the reader reads without the thread";
    }
    std::string pattern_name = ::testing::TempDir() + "read_ahead_test.XXXXXX";
    std::vector<char> name(pattern_name.begin(), pattern_name.end());
    name.push_back(0);
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir = name.data();
  }
  void TearDown() override {
    ahead.stop();
    if (fd >= 0) close(fd);
    std::filesystem::remove_all(dir);
  }
  // Writes text to a file and opens it for reading, its first bytes read as
  // the script reader reads them before it starts the thread.
  std::string open_file(const std::string& text, size_t read_first, int flags = O_RDONLY) {
    path = dir + "/f";
    std::ofstream(path, std::ios::binary) << text;
    fd = open(path.c_str(), flags);
    EXPECT_GE(fd, 0);
    std::string first(read_first, 0);
    if (read_first > 0) {
      EXPECT_EQ(read(fd, &first[0], read_first), static_cast<ssize_t>(read_first));
    }
    return first;
  }
  off_t offset() const { return lseek(fd, 0, SEEK_CUR); }

  std::string dir;
  std::string path;
  int fd = -1;
  read_ahead ahead;
};

// Every take gives as much as one read(2) of the file would, in order, until
// the file is all taken; the thread is then joined and the offset stands at
// the end, where the caller's own read meets it.
TEST_F(ReadAhead, GivesTheFileInOrderAsItsReadsWould) {
  const std::string text = pattern(5 * BLOCK + 1234);
  for (size_t piece : {size_t{1}, size_t{4097}, size_t{8192}, BLOCK, BLOCK + 1, 3 * BLOCK}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    std::string got = open_file(text, 8192);
    ASSERT_TRUE(ahead.start(fd));
    std::vector<char> into(piece);
    for (;;) {
      const char* zero = &into[0];
      size_t n = ahead.take(into.data(), piece, &zero);
      EXPECT_EQ(zero, nullptr);
      size_t left = text.size() - got.size();
      ASSERT_EQ(n, left < piece ? left : piece);
      if (n == 0) break;
      got.append(into.data(), n);
    }
    EXPECT_FALSE(ahead.running());
    EXPECT_TRUE(got == text);
    EXPECT_EQ(offset(), static_cast<off_t>(text.size()));
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);
    close(fd);
    fd = -1;
  }
}

// The first zero byte among those a take gives, wherever the blocks end.
TEST_F(ReadAhead, TellsTheFirstZeroByteOfEachTake) {
  std::string text = pattern(3 * BLOCK);
  const std::vector<size_t> zeros = {100, 5000, 5001, BLOCK, 2 * BLOCK - 1};
  for (size_t at : zeros) text[at] = 0;
  open_file(text, 0);
  ASSERT_TRUE(ahead.start(fd));
  std::vector<size_t> told;
  std::vector<char> into(5000);
  size_t taken = 0;
  for (;;) {
    const char* zero;
    size_t n = ahead.take(into.data(), into.size(), &zero);
    if (n == 0) break;
    if (zero) told.push_back(taken + static_cast<size_t>(zero - into.data()));
    taken += n;
  }
  // One per take: 5001 shares its take with 5000.
  EXPECT_EQ(told, (std::vector<size_t>{100, 5000, BLOCK, 2 * BLOCK - 1}));
}

// The thread never decides that the file ended: bytes added after it
// stopped come with the caller's next read.
TEST_F(ReadAhead, LeavesTheEndOfTheFileToTheCallersRead) {
  const std::string text = pattern(2 * BLOCK + 10);
  std::string got = open_file(text, 0);
  ASSERT_TRUE(ahead.start(fd));
  std::vector<char> into(8192);
  const char* zero;
  while (size_t n = ahead.take(into.data(), into.size(), &zero)) got.append(into.data(), n);
  EXPECT_TRUE(got == text);
  std::ofstream(path, std::ios::binary | std::ios::app) << "more";
  char more[8] = {};
  EXPECT_EQ(read(fd, more, sizeof more), 4);
  EXPECT_STREQ(more, "more");
}

// A read that fails ends the thread's reading without a word: the caller's
// own read meets the error.
TEST_F(ReadAhead, LeavesAReadErrorToTheCallersRead) {
  open_file(pattern(3 * BLOCK), 0, O_WRONLY);
  ASSERT_TRUE(ahead.start(fd));
  std::vector<char> into(8192);
  const char* zero;
  EXPECT_EQ(ahead.take(into.data(), into.size(), &zero), 0u);
  EXPECT_FALSE(ahead.running());
  errno = 0;
  EXPECT_EQ(read(fd, into.data(), into.size()), -1);
  EXPECT_EQ(errno, EBADF);
}

// Stopped in the middle, the thread is joined; it never read further ahead
// than its blocks hold.
TEST_F(ReadAhead, StopsInTheMiddleOfALargeFile) {
  open_file(pattern(40 * BLOCK), 8192);
  ASSERT_TRUE(ahead.start(fd));
  std::vector<char> into(8192);
  const char* zero;
  EXPECT_EQ(ahead.take(into.data(), into.size(), &zero), into.size());
  ahead.stop();
  EXPECT_FALSE(ahead.running());
  EXPECT_LE(offset(), static_cast<off_t>(2 * 8192 + read_ahead::BLOCKS * BLOCK));
  EXPECT_EQ(ahead.take(into.data(), into.size(), &zero), 0u);
}

}  // namespace
