#include "comment_filter.h"

#include <array>
#include <cstring>
#include <span>

#include "byte_search.h"
#include "file_opening.h"

namespace grelmota {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Kept bytes on their way to the output file: single bytes gather here, long runs go straight
// through. Whatever is still held when the run ends early is appended on the way out. It makes
// no looks at the keyboard itself, so that a break always finds the output as some step of the
// filter left it.
class OutputBuffer {
 public:
  OutputBuffer(RunServices& services, File& file) : services_(services), file_(file) {}
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() {
    if (size_ > 0) (void)file_.append(Bytes(bytes_.data(), size_));
  }

  void put(std::uint8_t byte, StopPlace place) {
    if (size_ == kSize) flush(place);
    bytes_[size_++] = byte;
  }

  // A run of a block from which at least `readable` bytes can be read: a short one is copied as
  // a whole stretch of kShortRun bytes, which costs no call, and only its own bytes count.
  void put(Bytes run, std::size_t readable, StopPlace place) {
    if (run.size() <= kShortRun && readable >= kShortRun && run.size() <= kSize - size_) {
      std::memcpy(bytes_.data() + size_, run.data(), kShortRun);
      size_ += run.size();
      return;
    }
    put(run, place);
  }

  void put(Bytes run, StopPlace place) {
    const std::size_t room = kSize - size_;
    if (run.size() <= room) {
      std::memcpy(bytes_.data() + size_, run.data(), run.size());
      size_ += run.size();
      return;
    }
    // The buffer is filled and written; what is left of the run goes straight through when it
    // would fill the buffer again.
    if (size_ > 0) {
      std::memcpy(bytes_.data() + size_, run.data(), room);
      size_ = kSize;
      run = run.subspan(room);
      flush(place);
    }
    if (run.size() < kSize) {
      std::memcpy(bytes_.data(), run.data(), run.size());
      size_ = run.size();
      return;
    }
    write(run, place);
  }

  void flush(StopPlace place) {
    if (size_ == 0) return;
    const Bytes pending(bytes_.data(), size_);
    size_ = 0;
    write(pending, place);
  }

 private:
  void write(Bytes bytes, StopPlace place) {
    const FileCondition condition = file_.append(bytes);
    if (condition != FileCondition::none) services_.failFile(condition, place);
  }

  static constexpr std::size_t kSize = 512;
  static constexpr std::size_t kShortRun = 64;

  RunServices& services_;
  File& file_;
  std::array<std::uint8_t, kSize + kShortRun> bytes_{};  // room for a short run's whole copy
  std::size_t size_ = 0;
};

constexpr std::uint32_t kOpener = 0x3C212D2DU;  // "<!--", the oldest byte in the high byte
constexpr std::uint32_t kCloser = 0x2D2D3EU;    // "-->"

// The filter's state, visited only where an opener or a closer ends (the events): the depth,
// the comment start and how far the output is settled. Between events the step-by-step filter
// only shifts its window and writes each byte three steps after reading it when the depth is
// zero, so a stretch without events is taken at once. A window emptied by a closer hides no
// event: an opener or a closer that begins before the closer's ">" cannot contain it.
//
// Every look at the keyboard comes when the output and the dots are exactly as some step left
// them: kept bytes up to three places behind the last byte read, one dot per comment done.
class CommentScanner {
 public:
  // `outputMayWait`: the output's writes may wait for its device.
  CommentScanner(RunServices& services, OutputBuffer& output, bool outputMayWait)
      : services_(services),
        output_(output),
        requestFlag_(services.keyboardRequestFlag()),
        outputMayWait_(outputMayWait) {}

  // Runs the steps for the next bytes of the work file.
  void scan(Bytes bytes) {
    const std::uint8_t* const data = bytes.data();
    const std::size_t size = bytes.size();
    blockSize_ = size;
    // The first three places of a block end events that may begin in the window.
    std::uint32_t window = window_;
    for (std::size_t k = 0; k < size && k < 3; ++k) {
      window = window << 8 | data[k];
      if (window == kOpener) {
        opener(data, k);
      } else if ((window & 0xFFFFFFU) == kCloser) {
        closer(k);
      }
    }
    for (std::size_t from = 3; from < size;) {
      std::size_t count = 0;
      const std::size_t scanned = findEvents(data, from, size, events_, count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = from + events_[i];
        if (data[k] == '>') {
          closer(k);
        } else {
          opener(data, k);
        }
      }
      from = scanned;
    }
    // The state after the block's last step: all but the last three bytes read are settled.
    const std::uint64_t end = base_ + size;
    if (depth_ == 0 && end > 3) settle(data, end - 3, StopPlace::filterAppend);
    window_ = size >= 4 ? loadWindow(data + size - 4) : shiftIn(window_, bytes);
    base_ = end;
    printDots();
  }

  // End of input: at depth zero the bytes still held belong to the output.
  void finish() {
    if (depth_ == 0) settle(nullptr, base_, StopPlace::filterEndAppend);
    printDots();
  }

  const FilterTally& tally() const { return tally_; }

 private:
  static std::uint32_t loadWindow(const std::uint8_t* last4) {
    return std::uint32_t{last4[0]} << 24 | std::uint32_t{last4[1]} << 16 |
           std::uint32_t{last4[2]} << 8 | std::uint32_t{last4[3]};
  }

  static std::uint32_t shiftIn(std::uint32_t window, Bytes bytes) {
    for (const std::uint8_t byte : bytes) window = window << 8 | byte;
    return window;
  }

  // An opener ends at data[k].
  void opener(const std::uint8_t* data, std::size_t k) {
    const std::uint64_t start = base_ + k - 3;
    if (depth_ == 0) {
      settle(data, start, StopPlace::filterAppend);
      commentStart_ = start;
    }
    ++depth_;
    look();
  }

  // A closer ends at data[k]; outside a comment it is ordinary text.
  void closer(std::size_t k) {
    if (depth_ == 0) return;
    if (--depth_ == 0) {
      const std::uint64_t end = base_ + k;
      ++tally_.commentCount;
      tally_.byteCount += end - commentStart_ + 1;
      ++pendingDots_;
      settled_ = end + 1;
    }
    look();
  }

  // Writes the kept bytes before offset `upTo`: those of earlier blocks from the window,
  // the rest from this block's `data`.
  void settle(const std::uint8_t* data, std::uint64_t upTo, StopPlace place) {
    for (; settled_ < upTo && settled_ < base_; ++settled_) {
      output_.put(static_cast<std::uint8_t>(window_ >> (8 * (base_ - 1 - settled_))), place);
    }
    if (settled_ < upTo) {
      const auto from = static_cast<std::size_t>(settled_ - base_);
      output_.put(Bytes(data + from, static_cast<std::size_t>(upTo - settled_)), blockSize_ - from,
                  place);
      settled_ = upTo;
    }
  }

  // Before a write to an output that may wait, the dots of the comments done are on the
  // console; the console gathers them otherwise.
  void printDots() {
    if (pendingDots_ == 0) return;
    services_.printDots(pendingDots_);
    pendingDots_ = 0;
    if (outputMayWait_) services_.flushConsole();
  }

  // A look at the keyboard; the dots of the comments done so far go out before a request is
  // taken, so that a break or a pause finds them on the console.
  void look() {
    if (requestFlag_ != 0) [[unlikely]] {
      printDots();
      services_.checkKeyboard();
    }
  }

  RunServices& services_;
  OutputBuffer& output_;
  const volatile std::sig_atomic_t& requestFlag_;
  const bool outputMayWait_;
  std::array<std::uint32_t, 512> events_{};
  std::uint32_t window_ = 0;   // the last four bytes read, the newest in the low byte
  std::uint64_t base_ = 0;     // the offset of the next block's first byte
  std::size_t blockSize_ = 0;  // the size of the block being scanned
  std::uint64_t settled_ = 0;  // every kept byte before this offset is written
  std::uint64_t depth_ = 0;
  std::uint64_t commentStart_ = 0;
  std::uint64_t pendingDots_ = 0;
  FilterTally tally_;
};

}  // namespace

FilterTally runFilter(RunServices& services) {
  services.checkKeyboard();
  const std::unique_ptr<File> workFile = openOrCreateFile(
      services, kWorkFileName, StopPlace::filterWorkFileOpen, StopPlace::filterWorkFileCreate);

  services.checkKeyboard();
  auto created = services.files().createForWriting(kOutputFileName, *workFile);
  if (!created.ok()) services.failFile(created.condition, StopPlace::filterOutputOpen);
  const std::unique_ptr<File> outputFile = std::move(created.value);

  services.checkKeyboard();
  OutputBuffer output(services, *outputFile);
  CommentScanner scanner(services, output, outputFile->writesMayWait());

  services.checkKeyboard();
  const auto length = workFile->length();
  if (!length.ok()) services.failFile(length.condition, StopPlace::filterWorkFileLength);

  std::uint64_t offset = 0;
  while (offset < length.value) {
    services.checkKeyboard();
    const auto read = workFile->bytesAt(offset);
    if (!read.ok()) services.failFile(read.condition, StopPlace::filterRead);
    // A file that shrank since it was measured ends the input where it now ends.
    if (read.value.empty()) break;
    const Bytes bytes = read.value.first(static_cast<std::size_t>(
        std::min<std::uint64_t>(read.value.size(), length.value - offset)));
    scanner.scan(bytes);
    offset += bytes.size();
  }

  services.checkKeyboard();
  scanner.finish();

  services.checkKeyboard();
  const FileCondition workClosed = workFile->close();
  if (workClosed != FileCondition::none)
    services.failFile(workClosed, StopPlace::filterWorkFileClose);

  services.checkKeyboard();
  output.flush(StopPlace::filterOutputClose);
  const FileCondition outputClosed = outputFile->close();
  if (outputClosed != FileCondition::none) {
    services.failFile(outputClosed, StopPlace::filterOutputClose);
  }
  return scanner.tally();
}

}  // namespace grelmota
