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
    if (size_ == bytes_.size()) flush(place);
    bytes_[size_++] = byte;
  }

  void put(Bytes run, StopPlace place) {
    if (run.size() <= bytes_.size() - size_) {
      std::memcpy(bytes_.data() + size_, run.data(), run.size());
      size_ += run.size();
      return;
    }
    flush(place);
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

  RunServices& services_;
  File& file_;
  std::array<std::uint8_t, 512> bytes_{};
  std::size_t size_ = 0;
};

constexpr std::uint32_t kOpener = 0x3C212D2DU;  // "<!--", slot 4 in the high byte
constexpr std::uint32_t kCloser = 0x2D2D3EU;    // "-->" in slots 3, 2 and 1

std::uint32_t loadWindow(const std::uint8_t* last4) {
  return std::uint32_t{last4[0]} << 24 | std::uint32_t{last4[1]} << 16 |
         std::uint32_t{last4[2]} << 8 | std::uint32_t{last4[3]};
}

// The filter's state: a window of the last four bytes read (slot 1, the newest, in the low
// byte) and the nesting depth. A kept byte is written when it leaves slot 4 at depth zero, so
// the "<" of an opener is still held when the opener is recognised and is never written.
class CommentScanner {
 public:
  CommentScanner(RunServices& services, OutputBuffer& output)
      : services_(services), output_(output) {}

  // Runs the steps for the bytes at offsets base .. base + bytes.size() - 1. Where no opener
  // or closer can complete, whole runs are taken at once with the state they would leave.
  void scan(Bytes bytes, std::uint64_t base) {
    const std::uint8_t* const data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
      if (depth_ == 0) {
        if (!heldOpenerStart()) {
          const std::size_t next = findOpener(data, i, size);
          if (next - i >= 4) {
            putHeld(StopPlace::filterAppend);
            output_.put(Bytes(data + i, next - 3 - i), StopPlace::filterAppend);
            takeRun(data, next);
            i = next;
            continue;
          }
        }
      } else if (filled_ == 0 || (window_ & 0xFFU) != '-') {
        const std::size_t next = findDashPair(data, i, size);
        if (next - i >= 4) {
          takeRun(data, next);
          i = next;
          continue;
        }
      }
      services_.checkKeyboard();
      step(data[i], base + i + 1);
      ++i;
    }
  }

  // End of input: at depth zero the bytes still held belong to the output.
  void finish() {
    if (depth_ == 0) putHeld(StopPlace::filterEndAppend);
  }

  const FilterTally& tally() const { return tally_; }

 private:
  // One step for the byte at position `position` (the first byte is position 1).
  void step(std::uint8_t byte, std::uint64_t position) {
    window_ = window_ << 8 | byte;
    if (filled_ < 4) ++filled_;
    if (depth_ > 0 && filled_ >= 3 && (window_ & 0xFFFFFFU) == kCloser) {
      filled_ = 0;
      if (--depth_ == 0) {
        ++tally_.commentCount;
        tally_.byteCount += position - commentStart_ + 1;
        services_.printText(".", false);
      }
      return;
    }
    if (filled_ == 4 && window_ == kOpener) {
      if (depth_ == 0) commentStart_ = position - 3;
      ++depth_;
    }
    if (depth_ == 0 && filled_ == 4)
      output_.put(static_cast<std::uint8_t>(window_ >> 24), StopPlace::filterAppend);
  }

  // The window after a run of at least four bytes ending before `end`, with no event in it.
  void takeRun(const std::uint8_t* data, std::size_t end) {
    services_.checkKeyboard();
    window_ = loadWindow(data + end - 4);
    filled_ = 4;
  }

  std::size_t heldCount() const { return filled_ < 3 ? filled_ : 3; }

  // Whether a byte still held in slots 1 to 3 is a "<" that could begin an opener.
  bool heldOpenerStart() const {
    for (std::size_t slot = 0; slot < heldCount(); ++slot) {
      if ((window_ >> (8 * slot) & 0xFFU) == '<') return true;
    }
    return false;
  }

  // Appends the held bytes, oldest first.
  void putHeld(StopPlace place) {
    for (std::size_t slot = heldCount(); slot-- > 0;) {
      output_.put(static_cast<std::uint8_t>(window_ >> (8 * slot)), place);
    }
  }

  RunServices& services_;
  OutputBuffer& output_;
  std::uint32_t window_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t depth_ = 0;
  std::uint64_t commentStart_ = 0;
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
  CommentScanner scanner(services, output);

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
    scanner.scan(bytes, offset);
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
