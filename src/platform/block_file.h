// An open file that serves positioned reads from one block and gathers appends into large
// writes, on the few calls that each system gives: a read at an offset, one write, a close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/platform.h"

namespace grelmota {

class BlockFile : public File {
 public:
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  FileResult<std::span<const std::uint8_t>> bytesAt(std::uint64_t offset) final;
  FileCondition append(std::span<const std::uint8_t> bytes) final;
  FileCondition close() final;

 protected:
  // What one write did: the count of bytes the system took from the front, and why it took no
  // more. With none and bytes left, the rest is given to the next write.
  struct Written {
    std::size_t count = 0;
    FileCondition condition = FileCondition::none;
  };

  BlockFile() = default;
  // A system's file calls close() in its own destructor, while its calls are still there.
  ~BlockFile() override = default;

  // Reads up to `into.size()` bytes at `offset`: their count, 0 at the end of the file.
  virtual FileResult<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
  // Writes from the front of `bytes` at the end of what the handle wrote. A write that takes
  // nothing says why.
  virtual Written writeSome(std::span<const std::uint8_t> bytes) = 0;
  // Gives the system's handle back, which is released even when the system reports an error;
  // it is never tried again.
  virtual FileCondition release() = 0;

 private:
  struct FreeBlock {
    void operator()(std::uint8_t* block) const;
  };
  using Block = std::unique_ptr<std::uint8_t, FreeBlock>;
  static Block allocateBlock(std::size_t size);

  std::span<const std::uint8_t> served(std::uint64_t offset) const;
  FileCondition flush();
  FileCondition writeAll(std::span<const std::uint8_t> bytes);

  bool open_ = true;
  Block readBlock_;
  std::uint64_t blockOffset_ = 0;
  std::size_t blockLength_ = 0;
  Block writeBuffer_;
  std::size_t pending_ = 0;
};

}  // namespace grelmota
