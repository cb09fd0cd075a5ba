// The console writer, the banner and the summary, as they show on a screen.
#include <gtest/gtest.h>

#include "test_support.h"

namespace grelmota::test {
namespace {

// The screen after a whole run over an input with `comments` comments of `commentBytes`
// bytes each, on a screen of `width` columns.
std::vector<std::string> screenAfterRun(int comments, int width, std::size_t commentBytes = 10) {
  std::string input = "<p>";
  const std::string comment = "<!--" + std::string(commentBytes - 7, 'c') + "-->";
  for (int i = 0; i < comments; ++i) input += comment + "x";
  FakePlatform platform;
  platform.fakeConsole.useScreen(width);
  runWithInput(platform, input);
  EXPECT_EQ(platform.fakeConsole.keyWaits, 0) << "the normal end shows no key prompt";
  return platform.fakeConsole.screen.lines();
}

TEST(Console, BannerAndSummaryShareLinesByTheFitRule) {
  struct Case {
    int comments;
    std::vector<std::string> linesUnderBanner;
  };
  const std::string dots80(80, '.');
  const Case cases[] = {
      {0, {"Es gab 0 Kommentar(e) mit 0 Bytes.", "Diese wurden entfernt."}},
      {3, {"...Es gab 3 Kommentar(e) mit 30 Bytes.", "Diese wurden entfernt."}},
      {54,
       {std::string(54, '.') + "Es gab 54 Kommentar(e) mit", " 540 Bytes.",
        "Diese wurden entfernt."}},
      {60,
       {std::string(60, '.'), "Es gab 60 Kommentar(e) mit 600 Bytes.", "Diese wurden entfernt."}},
      {80, {dots80, "Es gab 80 Kommentar(e) mit 800 Bytes.", "Diese wurden entfernt."}},
      {81, {dots80, ".Es gab 81 Kommentar(e) mit 810 Bytes.", "Diese wurden entfernt."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comments);
    std::vector<std::string> expected = {"", "GRELMOTA - Kommentar aus HTML Code entfernen.",
                                         "Die grelmota-Autoren, Version 1.0 vom 15. Mai 2006.",
                                         "Siehe auch man:grelmota(1)"};
    expected.insert(expected.end(), c.linesUnderBanner.begin(), c.linesUnderBanner.end());
    expected.emplace_back();  // the cursor stands on an empty line
    EXPECT_EQ(screenAfterRun(c.comments, 80), expected);
  }
}

TEST(Console, FitRuleAtOtherWidths) {
  // 30 dots leave 10 of 40 columns: the summary item begins the next line, and its byte item
  // still fits behind it.
  const auto narrow = screenAfterRun(30, 40);
  EXPECT_EQ(std::vector<std::string>(narrow.end() - 4, narrow.end()),
            (std::vector<std::string>{std::string(30, '.'), "Es gab 30 Kommentar(e) mit 300 Bytes.",
                                      "Diese wurden entfernt.", ""}));
  // On a screen of 20 columns the items longer than a line wrap on the screen itself, and the
  // column count goes by the items' lengths, not by where the wrapped cursor stands.
  const auto tiny = screenAfterRun(2, 20);
  EXPECT_EQ(tiny[1], "GRELMOTA - Kommentar");
  EXPECT_EQ(tiny[2], " aus HTML Code entfe");
  EXPECT_EQ(std::vector<std::string>(tiny.end() - 7, tiny.end()),
            (std::vector<std::string>{"..", "Es gab 2 Kommentar(e", ") mit", " 20 Bytes.",
                                      "Diese wurden entfern", "t.", ""}));
}

TEST(Console, RedirectedOutputGetsTheSameLinesWithCrLf) {
  FakePlatform platform;
  runWithInput(platform, "a<!--1-->b<!--2-->c<!--3-->");
  EXPECT_EQ(platform.fakeConsole.written, std::string(kBanner) +
                                              "...Es gab 3 Kommentar(e) mit 24 Bytes.\r\n"
                                              "Diese wurden entfernt.\r\n");
  EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), "abc");
  EXPECT_EQ(platform.fakeFiles.content("grelmota.DBM"), "");
}

// Redirected, the console gathers the dots; before a write to an output whose writes may wait
// for its device (a terminal), the dots of the comments done are out.
TEST(Console, DotsAreOutBeforeAWriteToAnOutputThatMayWait) {
  std::string input;
  for (int i = 0; i < 40; ++i) input += "<!--c-->" + std::string(600, 'x');
  for (const bool device : {false, true}) {
    SCOPED_TRACE(device ? "a device" : "a file");
    FakePlatform platform;
    platform.fakeFiles.readBlock = 4096;
    platform.fakeFiles.entries["grelmota.out"].device = device;
    std::size_t appendsBehindGatheredDots = 0;
    platform.fakeFiles.onAppend = [&](const std::string& name) {
      if (name == "grelmota.out" &&
          platform.fakeConsole.gathered().find('.') != std::string::npos) {
        ++appendsBehindGatheredDots;
      }
    };
    runWithInput(platform, input);
    EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), std::string(40 * 600, 'x'));
    if (device) {
      EXPECT_EQ(appendsBehindGatheredDots, 0U);
    } else {
      EXPECT_GT(appendsBehindGatheredDots, 0U) << "a file's writes do not make the console write";
    }
  }
}

TEST(Console, ByteCountInExponentForm) {
  FakePlatform platform;
  RunServices services(platform);
  printReport(services, {2, 12'345'678});
  EXPECT_EQ(platform.fakeConsole.written,
            "Es gab 2 Kommentar(e) mit 1.234568E+07 Bytes.\r\nDiese wurden entfernt.\r\n");
}

// A batch of dots is placed exactly as as many one-dot items would be: behind a started line,
// behind a line already longer than the screen, across several lines, on a one-column screen.
TEST(Console, DotsInOneBatchAsSingleDots) {
  struct Case {
    int width;
    std::size_t before;  // the length of an item printed first
    std::uint64_t dots;
  };
  const Case cases[] = {{80, 0, 1},  {80, 0, 80}, {80, 0, 81},  {80, 79, 1}, {80, 79, 2},
                        {80, 80, 1}, {80, 95, 3}, {40, 7, 200}, {1, 0, 3},   {1, 4, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " columns, " << c.before << " + " << c.dots);
    auto console = [&](bool batch) {
      FakePlatform platform;
      platform.fakeConsole.columns = c.width;
      RunServices services(platform);
      services.printText(std::string(c.before, 'x'), false);
      if (batch) {
        services.printDots(c.dots);
      } else {
        for (std::uint64_t i = 0; i < c.dots; ++i) services.printText(".", false);
      }
      services.printText("end", true);
      return platform.fakeConsole.written;
    };
    EXPECT_EQ(console(true), console(false));
  }
}

TEST(Console, StartsAtTheCursorColumnTheTerminalReports) {
  FakePlatform platform;
  platform.fakeConsole.useScreen(80);
  for (const char c : std::string("$ prompt")) platform.fakeConsole.screen.put(c);
  RunServices services(platform);
  services.printText(std::string(72, 'x'), false);  // fills the line exactly
  services.printText("y", false);                   // does not fit: a new line
  EXPECT_EQ(platform.fakeConsole.screen.lines(),
            (std::vector<std::string>{"$ prompt" + std::string(72, 'x'), "y"}));
}

TEST(NumberText, DigitsUpToSevenAndExponentFormAbove) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, " 0"},
      {42, " 42"},
      {9'999'999, " 9999999"},
      {10'000'000, " 1E+07"},
      {10'000'005, " 1.000001E+07"},
      {10'000'004, " 1E+07"},
      {12'345'678, " 1.234568E+07"},
      {15'000'000, " 1.5E+07"},
      {16'777'216, " 1.677722E+07"},
      {99'999'995, " 1E+08"},
      {4'294'967'296, " 4.294967E+09"},
      {18'446'744'073'709'551'615ULL, " 1.844674E+19"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(numberText(n), text) << n;
}

}  // namespace
}  // namespace grelmota::test
