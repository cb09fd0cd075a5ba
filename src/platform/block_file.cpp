#include "platform/block_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace grelmota {
namespace {

// Large enough that a read or a write costs little per byte; small enough that the whole
// program stays within a few MiB.
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kWriteBlock = 256 * 1024;

// Blocks start on a page boundary: the systems copy to and from aligned memory several times
// faster.
constexpr std::align_val_t kPage{4096};

}  // namespace

void BlockFile::FreeBlock::operator()(std::uint8_t* block) const {
  ::operator delete(block, kPage);
}

BlockFile::Block BlockFile::allocateBlock(std::size_t size) {
  return Block(static_cast<std::uint8_t*>(::operator new(size, kPage, std::nothrow)));
}

FileResult<std::span<const std::uint8_t>> BlockFile::bytesAt(std::uint64_t offset) {
  if (offset >= blockOffset_ && offset < blockOffset_ + blockLength_) return {served(offset)};
  if (!readBlock_) {
    readBlock_ = allocateBlock(kReadBlock);
    if (!readBlock_) return {{}, FileCondition::outOfMemory};
  }
  const FileResult<std::size_t> count = readAt(offset, {readBlock_.get(), kReadBlock});
  if (!count.ok()) return {{}, count.condition};
  blockOffset_ = offset;
  blockLength_ = count.value;
  return {served(offset)};
}

FileCondition BlockFile::append(std::span<const std::uint8_t> bytes) {
  if (!open_) return FileCondition::accessDenied;
  if (!writeBuffer_) {
    writeBuffer_ = allocateBlock(kWriteBlock);
    if (!writeBuffer_) return FileCondition::outOfMemory;
  }
  // Whole blocks go out as they fill, so that every write but the last is a full block.
  while (!bytes.empty()) {
    if (pending_ == 0 && bytes.size() >= kWriteBlock) {
      const std::size_t whole = bytes.size() - bytes.size() % kWriteBlock;
      if (const FileCondition written = writeAll(bytes.first(whole));
          written != FileCondition::none) {
        return written;
      }
      bytes = bytes.subspan(whole);
      continue;
    }
    const std::size_t taken = std::min(bytes.size(), kWriteBlock - pending_);
    std::memcpy(writeBuffer_.get() + pending_, bytes.data(), taken);
    pending_ += taken;
    bytes = bytes.subspan(taken);
    if (pending_ == kWriteBlock) {
      if (const FileCondition flushed = flush(); flushed != FileCondition::none) return flushed;
    }
  }
  return FileCondition::none;
}

FileCondition BlockFile::close() {
  if (!open_) return FileCondition::none;
  if (const FileCondition flushed = flush(); flushed != FileCondition::none) return flushed;
  open_ = false;
  return release();
}

std::span<const std::uint8_t> BlockFile::served(std::uint64_t offset) const {
  const auto start = static_cast<std::size_t>(offset - blockOffset_);
  return {readBlock_.get() + start, blockLength_ - start};
}

FileCondition BlockFile::flush() {
  if (pending_ == 0) return FileCondition::none;
  const std::size_t size = std::exchange(pending_, 0);
  return writeAll({writeBuffer_.get(), size});
}

// Writes all of `bytes`, or closes the file at once so that it keeps exactly what the system
// accepted.
FileCondition BlockFile::writeAll(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const Written written = writeSome(bytes);
    bytes = bytes.subspan(std::min(written.count, bytes.size()));
    if (written.condition != FileCondition::none) {
      pending_ = 0;
      open_ = false;
      (void)release();
      return written.condition;
    }
  }
  return FileCondition::none;
}

}  // namespace grelmota
