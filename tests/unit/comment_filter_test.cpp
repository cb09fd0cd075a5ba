#include "comment_filter.h"

#include <gtest/gtest.h>

#include <random>

#include "byte_search.h"
#include "reference_filter.h"
#include "test_support.h"

namespace grelmota::test {
namespace {

// The console without the line ends that the fit rule puts between dots.
std::string withoutLineEnds(std::string text) {
  std::erase(text, '\r');
  std::erase(text, '\n');
  return text;
}

// Runs `check` once with each scan the processor has: the portable one always, the AVX2 one
// where the processor has it. The scan chosen at start is taken back afterwards.
template <typename Check>
void withEveryScan(Check check) {
  const ScanLevel chosen = scanLevel();
  for (const ScanLevel level : {ScanLevel::portable, ScanLevel::avx2}) {
    if (!setScanLevel(level)) continue;
    SCOPED_TRACE(level == ScanLevel::avx2 ? "AVX2 scan" : "portable scan");
    check();
  }
  setScanLevel(chosen);
}

struct FilterRun {
  std::string output;
  FilterTally tally;
  std::string console;
};

FilterRun filter(std::string_view input, std::size_t readBlock = 4096) {
  FakePlatform platform;
  platform.fakeFiles.readBlock = readBlock;
  platform.fakeFiles.entries["grelmota.inp"].content = std::string(input);
  RunServices services(platform);
  const FilterTally tally = runFilter(services);
  EXPECT_EQ(platform.fakeFiles.openHandles, 0);
  EXPECT_EQ(platform.fakeFiles.content("grelmota.inp"), input) << "the work file is read only";
  return {platform.fakeFiles.content("grelmota.out"), tally,
          withoutLineEnds(platform.fakeConsole.written)};
}

struct EdgeCase {
  std::string_view input;
  std::string_view output;
  std::uint64_t comments;
  std::uint64_t bytes;
};

constexpr EdgeCase kEdgeCases[] = {
    {"a<!--x-->b", "ab", 1, 8},
    {"<!-->", "", 1, 5},
    {"<!--->", "", 1, 6},
    {"<!---->", "", 1, 7},
    {"<!-- -- -->", "", 1, 11},
    {"<!--a-->b<!--c-->", "b", 2, 16},
    {"x<!--a<!--b-->c-->y", "xy", 1, 17},
    {"<!--<!---->x", "", 0, 0},
    // A conditional comment's inner opener keeps the outer comment open to the end.
    {"a<!--[if !IE]><!-->shown<!--<![endif]-->b", "a", 0, 0},
    {"<<!--a-->", "<", 1, 8},
    {"ab<!--cd", "ab", 0, 0},
    {"ab<!--", "ab", 0, 0},
    {"ab<!-", "ab<!-", 0, 0},
    {"a", "a", 0, 0},
    {"ab", "ab", 0, 0},
    {"abc", "abc", 0, 0},
    {"", "", 0, 0},
    // A closer outside a comment is ordinary text.
    {"a-->b", "a-->b", 0, 0},
    {"--><!--x-->-->", "-->-->", 1, 8},
    // Near misses of an opener or a closer are copied.
    {"<!- -x", "<!- -x", 0, 0},
    {"<!--a- ->b-->c", "c", 1, 13},
    {"<! --x-->", "<! --x-->", 0, 0},
    // Line ends and every byte value are ordinary bytes.
    {"l1\r\n<!-- a\r\nb -->\r\nl3", "l1\r\n\r\nl3", 1, 13},
    {std::string_view("\0\x1a<!--\0-->\x80\xff", 12), std::string_view("\0\x1a\x80\xff", 4), 1, 8},
    // After a closer the window starts empty: the next opener needs four bytes of its own.
    {"<!--a--><!--b-->", "", 2, 16},
    {"<!--<!--a-->-->z", "z", 1, 15},
};

TEST(CommentFilter, EdgeCasesAtEveryReadBlockSize) {
  withEveryScan([] {
    for (const EdgeCase& edge : kEdgeCases) {
      for (const std::size_t block : {1U, 2U, 3U, 5U, 4096U}) {
        SCOPED_TRACE(testing::Message() << "input \"" << edge.input << "\", block " << block);
        const FilterRun run = filter(edge.input, block);
        EXPECT_EQ(run.output, edge.output);
        EXPECT_EQ(run.tally.commentCount, edge.comments);
        EXPECT_EQ(run.tally.byteCount, edge.bytes);
        EXPECT_EQ(run.console, std::string(edge.comments, '.'));
      }
    }
  });
}

TEST(CommentFilter, OutputsAroundTheBufferSizeAreWrittenWhole) {
  for (const std::size_t size : {511U, 512U, 513U, 1024U, 1025U}) {
    const std::string input = std::string(size, 'k') + "<!--gone-->";
    EXPECT_EQ(filter(input).output, std::string(size, 'k')) << size;
  }
}

TEST(CommentFilter, ReplacesALongerOutputOfAnEarlierRun) {
  FakePlatform platform;
  platform.fakeFiles.entries["grelmota.inp"].content = "new";
  platform.fakeFiles.entries["grelmota.out"].content = std::string(2000, 'o');
  RunServices services(platform);
  runFilter(services);
  EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), "new");
}

TEST(CommentFilter, MissingWorkFileIsCreatedEmptyAndNothingIsFiltered) {
  FakePlatform platform;
  RunServices services(platform);
  EXPECT_EQ(runFilter(services), FilterTally{});
  EXPECT_EQ(platform.fakeFiles.content("grelmota.inp"), "");
  EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), "");
  EXPECT_EQ(platform.fakeConsole.written, "");
}

TEST(CommentFilter, ReadOnlyWorkFileIsFiltered) {
  FakePlatform platform;
  platform.fakeFiles.entries["grelmota.inp"] = {"a<!--b-->c", true};
  RunServices services(platform);
  EXPECT_EQ(runFilter(services).commentCount, 1U);
  EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), "ac");
}

// Inputs in which openers, closers and nesting are frequent, from a fixed seed. Dense inputs
// are made of little else: hundreds of events in a few kilobytes.
std::string generatedInput(std::mt19937_64& random, std::size_t maxLength, bool dense = false) {
  static constexpr std::string_view pieces[] = {"<!--", "-->", "<",  "!",   "-",     ">",
                                                "--",   "a",   "\n", "<!-", "<!-->", "x y"};
  static constexpr std::string_view densePieces[] = {"<!--", "-->", "<!---->", "--->", "-", "a"};
  std::uniform_int_distribution<std::size_t> length(0, maxLength);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<std::size_t> densePiece(0, std::size(densePieces) - 1);
  std::string input;
  const std::size_t target = length(random);
  while (input.size() < target) {
    input += dense ? densePieces[densePiece(random)] : pieces[piece(random)];
  }
  return input;
}

TEST(CommentFilter, AgreesWithTheStepByStepFilterOnGeneratedInputs) {
  withEveryScan([] {
    std::mt19937_64 random(20061505);
    for (int round = 0; round < 4400; ++round) {
      // Short inputs in small blocks, then long ones in blocks that the vector scan crosses
      // whole, and dense ones with more events in one block than a scan stores at a time.
      const bool dense = round >= 4000;
      const std::string input = generatedInput(random, round < 3000 ? 40 : 8000, dense);
      const std::size_t block = round < 3000 ? 1 + random() % 64 : 1 + random() % 5000;
      SCOPED_TRACE(testing::Message() << "round " << round << ", block " << block);
      const ReferenceResult expected = referenceFilter(input);
      const FilterRun run = filter(input, block);
      ASSERT_EQ(run.output, expected.output) << input;
      ASSERT_EQ(run.tally.commentCount, expected.commentCount) << input;
      ASSERT_EQ(run.tally.byteCount, expected.byteCount) << input;
      ASSERT_EQ(run.console, std::string(expected.commentCount, '.')) << input;
    }
  });
}

// A break at any look leaves the output and the dots as some step of the step-by-step filter
// left them, and "*Unterbrochen*" right behind the dots.
TEST(CommentFilter, BreakAtAnyLookLeavesAStateOfTheStepByStepFilter) {
  withEveryScan([] {
    std::mt19937_64 random(437);
    std::string input;
    while (input.size() < 6000) {
      input += generatedInput(random, 60);
      input += std::string(random() % 300, 't');  // long plain runs, taken at once
    }
    const ReferenceResult expected = referenceFilter(input);
    bool finished = false;
    for (int look = 1; !finished; ++look) {
      SCOPED_TRACE(testing::Message() << "break at look " << look);
      FakePlatform platform;
      platform.fakeFiles.readBlock = 1000;
      platform.fakeFiles.entries["grelmota.inp"].content = input;
      platform.fakeKeyboard.raiseAtLook(look, KeyRequest::breakRun);
      RunServices services(platform);
      try {
        runFilter(services);
        finished = true;
        continue;
      } catch (const RunEnded&) {
      }
      ASSERT_EQ(platform.fakeFiles.openHandles, 0);
      const std::string console = withoutLineEnds(platform.fakeConsole.written);
      ASSERT_TRUE(console.ends_with("*Unterbrochen*"));
      const std::size_t dots = console.size() - 14;
      ASSERT_EQ(console.substr(0, dots), std::string(dots, '.'));
      const std::string output = platform.fakeFiles.entries["grelmota.out"].content;
      bool matchesAStep = output.empty() && dots == 0;
      for (std::size_t p = 1; p <= input.size() && !matchesAStep; ++p) {
        const auto dotsThen = static_cast<std::size_t>(
            std::upper_bound(expected.dotPositions.begin(), expected.dotPositions.end(), p) -
            expected.dotPositions.begin());
        matchesAStep = dotsThen == dots && expected.outputAfterStep[p - 1] == output.size() &&
                       expected.output.compare(0, output.size(), output) == 0;
      }
      ASSERT_TRUE(matchesAStep) << "output of " << output.size() << " bytes, " << dots << " dots";
    }
  });
}

}  // namespace
}  // namespace grelmota::test
