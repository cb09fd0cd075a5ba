// copyBytes on both of its paths: the kernel copy and the read/write fallback.
#include "copy_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace grelmota::command::posix
