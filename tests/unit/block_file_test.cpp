// The block file on a scripted system: reads served from one block, appends gathered into
// full-block writes, and a failed write leaving exactly the bytes the system took.
#include "platform/block_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace grelmota {
namespace {

// The expectations hold only while this equals the block size that BlockFile reads and gathers
// with; a change there has to be made here too.
constexpr std::size_t kBlock = 256 * 1024;

// The period of 23 letters does not divide a block: 262144 leaves 13 over 23, so text displaced by
// one block shows other letters and fails the comparison.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// The span only views the text, so the text has to outlive the call that takes it.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A system whose file holds `content`: a write takes at most `perWrite` bytes, and none once
// the disk holds `capacity`, when it reports the full disk.
class ScriptedFile final : public BlockFile {
 public:
  explicit ScriptedFile(std::string held = {}) : content(std::move(held)) {}
  // Closing here, not in the base destructor, lets the close still reach this class's overrides of
  // writeSome and release.
  ~ScriptedFile() override { (void)close(); }

  FileResult<std::uint64_t> length() override { return {content.size()}; }

  std::string content;
  std::size_t perWrite = SIZE_MAX;
  std::size_t capacity = SIZE_MAX;
  FileCondition readFails = FileCondition::none;
  FileCondition closeFails = FileCondition::none;
  std::vector<std::size_t> writes;
  int reads = 0;
  int releases = 0;

 private:
  FileResult<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> into) override {
    ++reads;
    if (readFails != FileCondition::none) return {0, readFails};
    // The offset is compared first because the unsigned subtraction would wrap for an offset past
    // the end.
    const std::size_t count =
        offset >= content.size() ? 0 : std::min(into.size(), content.size() - offset);
    std::copy_n(content.data() + offset, count, into.data());
    return {count};
  }

  Written writeSome(std::span<const std::uint8_t> bytes) override {
    writes.push_back(bytes.size());
    // The inner min keeps the subtraction from wrapping below zero once the content has reached
    // the capacity.
    const std::size_t room = capacity - std::min(capacity, content.size());
    const std::size_t count = std::min({bytes.size(), perWrite, room});
    content.append(reinterpret_cast<const char*>(bytes.data()), count);
    // A partial write counts as a success, so the full disk shows only at the next call: with a
    // capacity of 100, one write takes 100 bytes and the following one takes none.
    if (count == 0) return {0, FileCondition::fewerBytesWritten};
    return {count};
  }

  FileCondition release() override {
    ++releases;
    return closeFails;
  }
};

TEST(BlockFile, ReadsAreServedFromOneBlockUntilTheOffsetLeavesIt) {
  const std::string text = pattern(kBlock + 1000);
  ScriptedFile file(text);
  auto first = file.bytesAt(10);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.size(), kBlock);
  EXPECT_EQ(first.value[0], text[10]);
  // The block starts at the offset asked for, not at a multiple of kBlock: it covers 10 to kBlock
  // + 9. This is its last byte, so one byte comes back without a second read.
  auto inside = file.bytesAt(kBlock + 9);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(inside.value.size(), 1u);
  EXPECT_EQ(file.reads, 1);
  auto next = file.bytesAt(kBlock + 10);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(std::string(next.value.begin(), next.value.end()), text.substr(kBlock + 10));
  EXPECT_EQ(file.reads, 2);
  EXPECT_TRUE(file.bytesAt(text.size()).value.empty());
  // A failed read is reported at the byte it hits.
  file.readFails = FileCondition::hardwareError;
  EXPECT_EQ(file.bytesAt(0).condition, FileCondition::hardwareError);
}

TEST(BlockFile, AppendsGoOutAsFullBlocksAndTheRestAtTheClose) {
  const std::string text = pattern(3 * kBlock + 777);
  ScriptedFile file;
  file.perWrite = 100'000;  // a system that takes a write in parts
  // Five bytes first put the gathering off the block boundary, so the next append has to fill one
  // block and start another.
  ASSERT_EQ(file.append(bytesOf(text).first(5)), FileCondition::none);
  ASSERT_EQ(file.append(bytesOf(text).subspan(5, 2 * kBlock)), FileCondition::none);
  ASSERT_EQ(file.append(bytesOf(text).subspan(5 + 2 * kBlock)), FileCondition::none);
  // The 777 bytes beyond three blocks are held back until the close. Each full block needs three
  // writes here: 100000, 100000 and 62144 bytes.
  EXPECT_EQ(file.content.size(), 3 * kBlock);
  EXPECT_EQ(file.close(), FileCondition::none);
  EXPECT_EQ(file.content, text);
  EXPECT_EQ(file.releases, 1);
  EXPECT_EQ(file.close(), FileCondition::none);
  EXPECT_EQ(file.releases, 1);
}

TEST(BlockFile, AFailedWriteClosesTheFileWithExactlyWhatTheSystemTook) {
  struct Case {
    std::size_t appended;  // in one append
    std::size_t capacity;
    bool failsAtAppend;  // otherwise at the close
  };
  // The first case writes one block, then 3 bytes of the second. The second case stays below a
  // block, so nothing is written before the close. The third sends one block, of which the last
  // byte finds no room.
  for (const Case c : {Case{2 * kBlock + 10, kBlock + 3, true}, Case{kBlock - 1, 100, false},
                       Case{kBlock + 1, kBlock - 1, true}}) {
    SCOPED_TRACE(c.appended);
    const std::string text = pattern(c.appended);
    ScriptedFile file;
    file.capacity = c.capacity;
    const FileCondition appended = file.append(bytesOf(text));
    // After a failed append the file is already closed, so this close has nothing left to report
    // and does not release again.
    const FileCondition closed = file.close();
    EXPECT_EQ(c.failsAtAppend ? appended : closed, FileCondition::fewerBytesWritten);
    EXPECT_EQ(c.failsAtAppend ? closed : appended, FileCondition::none);
    EXPECT_EQ(file.content, text.substr(0, c.capacity));
    EXPECT_EQ(file.releases, 1);
    EXPECT_EQ(file.append(bytesOf(text).first(1)), FileCondition::accessDenied);
    EXPECT_EQ(file.content.size(), c.capacity);
  }
}

TEST(BlockFile, TheCloseReportsTheSystemsRefusal) {
  ScriptedFile file;
  file.closeFails = FileCondition::writeFault;
  // Four bytes are only gathered, so the append succeeds; the close writes them before the release
  // is refused.
  ASSERT_EQ(file.append(bytesOf("tail")), FileCondition::none);
  EXPECT_EQ(file.close(), FileCondition::writeFault);
  EXPECT_EQ(file.content, "tail");
  EXPECT_EQ(file.close(), FileCondition::none);
  EXPECT_EQ(file.releases, 1);
}

}  // namespace
}  // namespace grelmota
