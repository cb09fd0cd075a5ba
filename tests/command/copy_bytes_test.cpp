// copyBytes on both of its paths (the kernel copy and the read/write fallback), and the
// copy that keeps holes.
#include "copy_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "unique_fd.h"

namespace grelmota::command::posix {
namespace {

struct CopyBytesCase {
  const char* label;
  std::string source;  // empty: write largeContent() to a scratch file first
  int extraFlags;      // for the destination
};

TEST(CopyBytes, CopiesEverythingOnEitherPath) {
  const CopyBytesCase cases[] = {
      {"kernel copy", "", 0},
      // copy_file_range refuses an O_APPEND destination (EBADF): read/write takes over.
      {"fallback for an append destination", "", O_APPEND},
      // A procfs file reports no size and lives on another file system: the kernel
      // copy refuses or delivers nothing, and read/write takes over.
      {"fallback for a sizeless file", "/proc/version", 0},
  };
  for (const CopyBytesCase& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    std::string source = c.source;
    if (source.empty()) {
      source = dir.path() + "/source";
      test::writeTree(dir.path(), {{"source", test::largeContent()}});
    }
    const std::string destination = dir.path() + "/destination";
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | c.extraFlags, 0600));
    ASSERT_TRUE(in.valid() && out.valid());
    ASSERT_TRUE(copyBytes(in.get(), out.get()));
    ASSERT_TRUE(out.close());
    const std::string copied = test::readFile(destination);
    if (c.source.empty()) {
      EXPECT_EQ(copied.size(), test::largeContent().size());
      EXPECT_TRUE(copied == test::largeContent());
    } else {
      EXPECT_FALSE(copied.empty());
      EXPECT_EQ(copied, test::readFile(source));
    }
  }
}

// Pieces of data at these offsets, the rest holes; the file is `size` bytes long.
struct SparseCase {
  const char* label;
  std::vector<std::pair<off_t, std::string>> data;
  off_t size;
};

TEST(CopyKeepingHoles, CopiesDataAndLengthAndLeavesHolesUnwritten) {
  constexpr off_t kMiB = off_t{1} << 20;
  const SparseCase cases[] = {
      {"hole at the end", {{0, "head"}, {3 * kMiB + 7, "middle"}}, 64 * kMiB},
      {"hole at the start, data at the end", {{40 * kMiB - 3, "tail"}}, 40 * kMiB + 1},
      {"no data at all", {}, 16 * kMiB},
      {"no holes", {{0, test::largeContent()}}, off_t(test::largeContent().size())},
  };
  for (const SparseCase& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const std::string source = dir.path() + "/source";
    const std::string destination = dir.path() + "/destination";
    {
      UniqueFd out(::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(out.valid());
      for (const auto& [at, bytes] : c.data) {
        ASSERT_EQ(::pwrite(out.get(), bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
      }
      ASSERT_EQ(::ftruncate(out.get(), c.size), 0);
    }
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(in.valid() && out.valid());
    ASSERT_TRUE(copyKeepingHoles(in.get(), out.get()));
    ASSERT_TRUE(out.close());

    EXPECT_TRUE(test::readFile(destination) == test::readFile(source));
    struct stat from {};
    struct stat to {};
    ASSERT_EQ(::stat(source.c_str(), &from), 0);
    ASSERT_EQ(::stat(destination.c_str(), &to), 0);
    EXPECT_EQ(to.st_size, c.size);
    // Writing the holes out would cost thousands of blocks here.
    EXPECT_LE(to.st_blocks, from.st_blocks + 64);
  }
}

// A procfs file reports no size and no data ranges: it is read to its end all the same.
TEST(CopyKeepingHoles, ReadsFileWithoutSizeToItsEnd) {
  test::TempDir dir;
  const std::string destination = dir.path() + "/destination";
  UniqueFd in(::open("/proc/version", O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(in.valid() && out.valid());
  ASSERT_TRUE(copyKeepingHoles(in.get(), out.get()));
  ASSERT_TRUE(out.close());
  EXPECT_FALSE(test::readFile(destination).empty());
  EXPECT_EQ(test::readFile(destination), test::readFile("/proc/version"));
}

}  // namespace
}  // namespace grelmota::command::posix
