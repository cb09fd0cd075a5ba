// The comment filter on the in-memory platform against the step-by-step reference filter:
// the same output bytes, the same tally and one dot per comment, at a read-block size taken
// from the first input byte, with the scan that its bit 6 chooses (set: the portable one;
// clear: AVX2 where the processor has it). With the first byte's top bit set, a read of the
// work file or an append to the output fails at a call chosen by the second byte, keeping as
// many bytes as the third says: the output must then still be a prefix of the right output
// and no file may stay open.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "byte_search.h"
#include "comment_filter.h"
#include "fake_platform.h"
#include "reference_filter.h"
#include "run_services.h"

namespace {

using grelmota::test::FakePlatform;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

constexpr std::size_t kBlocks[] = {1, 2, 3, 4, 5, 6, 7, 8, 13, 31, 64, 255, 512, 513, 4096, 65536};

std::string dots(std::string console) {
  std::erase(console, '\r');
  std::erase(console, '\n');
  return console;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const bool faulty = (control & 0x80U) != 0;
  const std::size_t header = faulty ? 3 : 1;
  if (size < header) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + header, size - header);

  if ((control & 0x40U) != 0 || !grelmota::setScanLevel(grelmota::ScanLevel::avx2)) {
    grelmota::setScanLevel(grelmota::ScanLevel::portable);
  }

  FakePlatform platform;
  platform.fakeFiles.readBlock = kBlocks[control % std::size(kBlocks)];
  platform.fakeFiles.entries["grelmota.inp"].content = input;
  if (faulty) {
    const bool onRead = (data[1] & 0x80U) != 0;
    grelmota::test::FileFault fault;
    fault.op = onRead ? grelmota::test::FileOp::read : grelmota::test::FileOp::append;
    fault.name = onRead ? "grelmota.inp" : "grelmota.out";
    fault.nth = 1 + (data[1] & 0x7FU) % 16;
    fault.condition = grelmota::FileCondition::hardwareError;
    fault.acceptedBytes = data[2];
    platform.fakeFiles.faults.push_back(fault);
  }
  const grelmota::test::ReferenceResult expected = grelmota::test::referenceFilter(input);

  bool finished = false;
  grelmota::FilterTally tally;
  {
    grelmota::RunServices services(platform);
    try {
      tally = grelmota::runFilter(services);
      finished = true;
    } catch (const grelmota::RunEnded&) {
      if (!faulty) finding("the filter ended the run without a fault");
    }
  }
  if (platform.fakeFiles.openHandles != 0) finding("a file stayed open");
  if (platform.fakeFiles.content("grelmota.inp") != input) finding("the work file was changed");
  const std::string& output = platform.fakeFiles.content("grelmota.out");
  if (!finished) {
    if (!std::string_view(expected.output).starts_with(output)) {
      finding("after a failure the output is no prefix of the right output");
    }
    return 0;
  }
  if (output != expected.output) finding("output differs from the reference filter");
  if (tally.commentCount != expected.commentCount) finding("comment count differs");
  if (tally.byteCount != expected.byteCount) finding("byte count differs");
  if (dots(platform.fakeConsole.written) != std::string(expected.commentCount, '.')) {
    finding("the dots differ from the comment count");
  }
  return 0;
}
