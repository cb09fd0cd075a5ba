// Every way a run ends other than the normal end, the key prompt, the keyboard requests, and
// the running of commands.
#include <gtest/gtest.h>

#include "reference_filter.h"
#include "test_support.h"

namespace grelmota::test {
namespace {

// The literal is split after \x81, the code page 437 byte for the u umlaut: a hex escape takes
// every hex digit that follows, so the "c" of "cken" would become part of it.
constexpr std::string_view kKeyPrompt =
    "Beliebige Taste zum Fortsetzen dr\x81"
    "cken";

// A missing banner is reported but does not end the test. The min then keeps substr from throwing
// on text shorter than the banner; the result is empty and the caller's comparison fails as well.
std::string afterBanner(const std::string& written) {
  EXPECT_TRUE(written.starts_with(kBanner));
  return written.substr(std::min(written.size(), kBanner.size()));
}

TEST(RunEndings, StopAfterTheUsageTextOnTheScreen) {
  FakePlatform platform;
  platform.fakeConsole.useScreen(80);
  playInterpreter(platform);
  // A tail of blanks alone counts as no file name and gives the usage text; the stop still returns
  // 0.
  EXPECT_EQ(runProgram(platform, "   \r"), 0);
  const auto& lines = platform.fakeConsole.screen.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{
                "", "Keinen Dateinamen uebergeben.", "Anwendung: grelmota.exe Dateiname[.htm] ", "",
                reportLine("STOP", StopPlace::usageStop), "", std::string(kKeyPrompt), ""}));
  EXPECT_EQ(platform.fakeConsole.keyWaits, 1);
  EXPECT_TRUE(platform.fakeConsole.writtenAtFirstKeyWait.ends_with(kKeyPrompt))
      << "the prompt is shown before the wait";
  EXPECT_TRUE(platform.fakeFiles.entries.empty());
}

TEST(RunEndings, FatalReportKeepsItsCodePage437Bytes) {
  FakePlatform platform;
  playInterpreter(platform);
  // The copy command is "copy " (5 bytes), the name (102) and " grelmota.inp >nul" (18), which
  // makes 125 without its two quotes, one more than the 124 that runCommandLine takes.
  runProgram(platform, " " + std::string(98, 'n') + "\r");  // 102 bytes with ".htm"
  EXPECT_EQ(
      afterBanner(platform.fakeConsole.written),
      "\r\n" + reportLine("Unzul\x84ssiger Funktionsaufruf", StopPlace::commandTooLong) + "\r\n");
  EXPECT_EQ(platform.fakeProcesses.calls.size(), 1U) << "only the start removal ran";
}

// The number of the look that follows the fifth dot is not fixed here but searched for: each pass
// is a fresh run with the break one look later, until the screen shows exactly five dots and then
// the break text. A change in how often the program looks at the keyboard therefore does not break
// the test.
TEST(RunEndings, BreakAfterFiveCommentsKeepsThePartialOutputAndPrintsNoSummary) {
  std::string input;
  for (int i = 0; i < 10; ++i) input += "keep" + std::to_string(i) + "<!--gone-->";
  const ReferenceResult expected = referenceFilter(input);
  for (int look = 1;; ++look) {
    // Bounds the search. A break set beyond the last look never comes, so without this the loop
    // would go on for ever if no run matched.
    ASSERT_LT(look, 10000) << "no look came right after the fifth dot";
    FakePlatform platform;
    platform.fakeConsole.useScreen(80);
    platform.fakeKeyboard.raiseAtLook(look, KeyRequest::breakRun);
    runWithInput(platform, input);
    const auto& lines = platform.fakeConsole.screen.lines();
    if (lines.size() < 5 || !lines[4].starts_with(".....*")) continue;
    SCOPED_TRACE(look);
    EXPECT_EQ(lines[4], ".....*Unterbrochen*");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
              (std::vector<std::string>{std::string(kKeyPrompt), ""}));
    EXPECT_EQ(platform.fakeConsole.keyboardBufferEmptied, 2) << "at the break and the prompt";
    const std::string& output = platform.fakeFiles.content("grelmota.out");
    // Only a prefix is asked for, since the break may fall after part of the next text was
    // written. The lower bound below is five times the five bytes of "keep0" to "keep4".
    EXPECT_TRUE(expected.output.starts_with(output));
    EXPECT_GE(output.size(), 5U * 5U) << "every byte appended before the fifth dot";
    EXPECT_EQ(platform.fakeFiles.content("grelmota.inp"), input);
    EXPECT_FALSE(platform.fakeFiles.exists("grelmota.DBM"));
    EXPECT_EQ(platform.fakeFiles.openHandles, 0);
    break;
  }
}

TEST(RunEndings, KeyPromptOnlyWhenBothStandardHandlesAreTheConsole) {
  for (const bool outputConsole : {false, true}) {
    for (const bool inputConsole : {false, true}) {
      SCOPED_TRACE(testing::Message() << outputConsole << inputConsole);
      FakePlatform platform;
      platform.fakeConsole.outputConsole = outputConsole;
      platform.fakeConsole.inputConsole = inputConsole;
      playInterpreter(platform);
      // Without a file name the run ends in the usage stop, an ending that shows the prompt, so
      // only the two handles decide whether it appears.
      runProgram(platform, "\r");
      const bool prompted = outputConsole && inputConsole;
      EXPECT_EQ(platform.fakeConsole.keyWaits, prompted ? 1 : 0);
      EXPECT_EQ(platform.fakeConsole.written.find(kKeyPrompt) != std::string::npos, prompted);
    }
  }
}

TEST(RunEndings, PauseWaitsForAKeyAndABreakWhilePausedOnlyEndsIt) {
  FakePlatform platform;
  platform.fakeKeyboard.raiseAtLook(3, KeyRequest::pause);
  runWithInput(platform, "a<!--b-->c");
  // A normal end waits for no key, so the one wait counted is the pause itself.
  EXPECT_EQ(platform.fakeConsole.keyWaits, 1);
  EXPECT_TRUE(platform.fakeConsole.written.ends_with("Diese wurden entfernt.\r\n"));

  // Both requests arrive at the same look. The break is used up in ending the pause: no key is
  // waited for, and the run still gets to its summary.
  FakePlatform twice;
  twice.fakeKeyboard.raiseAtLook(3, KeyRequest::pause);
  twice.fakeKeyboard.raiseAtLook(3, KeyRequest::breakRun);
  runWithInput(twice, "a<!--b-->c");
  EXPECT_EQ(twice.fakeConsole.keyWaits, 0);
  EXPECT_TRUE(twice.fakeConsole.written.ends_with("Diese wurden entfernt.\r\n"));
}

TEST(RunEndings, EchoRequestCopiesTheScreenToThePrinter) {
  FakePlatform platform;
  platform.fakeConsole.useScreen(80);
  platform.fakeKeyboard.raiseAtLook(1, KeyRequest::echo);
  runWithInput(platform, "x");
  EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), "x");
  // The banner is part of this comparison, so the first look must come before anything is written.
  EXPECT_EQ(platform.fakePrinter.printed, platform.fakeConsole.written);

  FakePlatform redirected;
  redirected.fakeKeyboard.raiseAtLook(1, KeyRequest::echo);
  runWithInput(redirected, "x");
  EXPECT_EQ(redirected.fakePrinter.printed, "") << "only what goes to the screen is echoed";
}

TEST(Commands, TextLimitIs124BytesNotCountingTheQuoting) {
  for (const std::size_t size : {124U, 125U}) {
    FakePlatform platform;
    RunServices services(platform);
    const std::string text(size, 'c');
    // The text of 125 bytes ends the run by an exception. It is caught here so that the number of
    // interpreter calls can tell the two sizes apart.
    try {
      services.runCommandLine(text);
    } catch (const RunEnded&) {
    }
    ASSERT_EQ(platform.fakeProcesses.calls.size(), size == 124 ? 1U : 0U);
    if (size == 124) {
      EXPECT_EQ(platform.fakeProcesses.calls[0].commandText, text);
    }
  }
  FakePlatform quoted;
  RunServices services(quoted);
  // The text is 126 bytes long; the 2 is the number of quoting bytes to leave out of the count,
  // which gives exactly 124.
  services.runCommandLine("\"" + std::string(124, 'q') + "\"", 2);
  EXPECT_EQ(quoted.fakeProcesses.calls.size(), 1U);
}

TEST(Commands, InterpreterFromTheFirstExactComspecEntry) {
  struct Case {
    std::vector<std::string> environment;
    std::string interpreter;
  };
  // The second case holds three near misses: lower case, a blank before the equals sign and a
  // longer name. None of them matches, so the built-in interpreter is used, as with no environment
  // at all.
  const Case cases[] = {
      {{"PATH=/bin", "COMSPEC=/usr/local/bin/shell", "COMSPEC=/second"}, "/usr/local/bin/shell"},
      {{"comspec=/lower", "COMSPEC =/blank", "XCOMSPEC=/x"}, "/opt/grelmota/bin/grelmota-command"},
      {{}, "/opt/grelmota/bin/grelmota-command"},
      {{"COMSPEC="}, ""},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.fakeProcesses.entries = c.environment;
    RunServices services(platform);
    services.runCommandLine("del x");
    EXPECT_EQ(platform.fakeProcesses.calls.at(0).interpreter, c.interpreter);
  }
}

TEST(Commands, StartFailuresAndTheKeyboardWatch) {
  const std::pair<StartResult, std::string_view> cases[] = {
      {StartResult::outOfMemory, "Speicherkapazit\x84t reicht nicht aus"},
      {StartResult::failed, "Unzul\x84ssiger Funktionsaufruf"},
  };
  for (const auto& [result, message] : cases) {
    FakePlatform platform;
    // The very first command, the removal of the old work file, already fails to start, and the
    // run ends there with the report.
    platform.fakeProcesses.interpreter = [result](const InterpreterCall&) {
      return InterpreterRun{result};
    };
    runProgram(platform, " index\r");
    EXPECT_EQ(afterBanner(platform.fakeConsole.written),
              "\r\n" + reportLine(message, StopPlace::interpreterStart) + "\r\n");
    // One suspend and one resume show that the watch comes back even when the command never
    // started, and that no second command was tried.
    EXPECT_EQ(platform.fakeKeyboard.suspends, 1);
    EXPECT_EQ(platform.fakeKeyboard.resumes, 1);
  }
}

TEST(Commands, ColumnIsTakenAgainFromTheCursorAfterACommand) {
  FakePlatform platform;
  platform.fakeConsole.useScreen(80);
  platform.fakeProcesses.interpreter = [&](const InterpreterCall&) {
    // The command writes straight to the screen, past the column that the services keep for their
    // own text.
    for (const char c : std::string(70, 'i')) platform.fakeConsole.screen.put(c);
    return InterpreterRun{};
  };
  RunServices services(platform);
  services.runCommandLine("copy a b");
  services.printText("0123456789", false);  // fits into the 10 columns left
  // 70 and 10 characters fill the 80 columns, so this one has to land on the next line.
  services.printText("!", false);
  EXPECT_EQ(platform.fakeConsole.screen.lines(),
            (std::vector<std::string>{std::string(70, 'i') + "0123456789", "!"}));
}

}  // namespace
}  // namespace grelmota::test

namespace grelmota::test {
namespace {

TEST(FolderReservation, HeldFromTheStartRemovalUntilTheFilesAreClosedNotAtThePrompt) {
  // (command tail, break at this look or 0, whether the run reaches the companion file); look
  // 24 is one of the filter's, between its comments.
  const std::tuple<std::string_view, int, bool> cases[] = {
      {" index\r", 0, true}, {" missing\r", 0, false}, {"\r", 0, false}, {" index\r", 24, false}};
  for (const auto& [tail, breakAt, complete] : cases) {
    SCOPED_TRACE(testing::Message() << tail << breakAt);
    FakePlatform platform;
    platform.fakeConsole.useScreen(80);
    // Enough comments that the look of the break falls inside the filter.
    std::string page;
    for (int i = 0; i < 100; ++i) page += "a<!--b-->c";
    platform.fakeFiles.entries["INDEX.htm"].content = page;
    playInterpreter(platform);
    // The copy is taken before the member is replaced; a replacement that called the member would
    // call itself without end.
    auto play = platform.fakeProcesses.interpreter;
    platform.fakeProcesses.interpreter = [&](const InterpreterCall& call) {
      EXPECT_TRUE(platform.fakeFolder.held) << call.commandText;
      return play(call);
    };
    if (breakAt != 0) platform.fakeKeyboard.raiseAtLook(breakAt, KeyRequest::breakRun);
    // Shows that the callback ran at all; otherwise its expectations could be passed over
    // unnoticed.
    bool released = false;
    platform.fakeFolder.onRelease = [&] {
      released = true;
      EXPECT_EQ(platform.fakeFiles.openHandles, 0);
      // A run that does not complete waits for one key in the end, as checked after the run. None
      // has been waited for at this point, so the folder is free before the prompt. The summary,
      // too, is still to come.
      EXPECT_EQ(platform.fakeConsole.keyWaits, 0);
      EXPECT_EQ(platform.fakeFiles.exists("grelmota.DBM"), complete);
      EXPECT_EQ(platform.fakeConsole.written.find("Es gab"), std::string::npos);
    };
    runProgram(platform, tail);
    EXPECT_TRUE(released);
    EXPECT_EQ(platform.fakeFolder.releases, 1);
    EXPECT_EQ(platform.fakeConsole.keyWaits, complete ? 0 : 1);
  }
}

TEST(FolderReservation, WaitForAnotherRunKeepsLookingAtTheKeyboard) {
  const std::string finished = std::string(kBanner) +
                               "Es gab 0 Kommentar(e) mit 0 Bytes.\r\n"
                               "Diese wurden entfernt.\r\n";
  // A break ends the wait before any command runs.
  FakePlatform broken;
  // Far more tries than the 20 looks before the break, so the break is sure to fall in the wait.
  broken.fakeFolder.busyTries = 1000;
  broken.fakeKeyboard.raiseAtLook(20, KeyRequest::breakRun);
  runWithInput(broken, "x");
  EXPECT_EQ(broken.fakeConsole.written, std::string(kBanner) + "*Unterbrochen*");
  EXPECT_TRUE(broken.fakeProcesses.calls.empty());
  // The folder was never obtained, so there is nothing to give back.
  EXPECT_EQ(broken.fakeFolder.releases, 0);
  EXPECT_FALSE(broken.fakeFiles.exists("grelmota.inp"));

  // A pause halts the wait until a key; a break while paused only ends the pause; the echo is
  // switched on. Then the other run is done and this one runs alone.
  FakePlatform paused;
  paused.fakeConsole.useScreen(80);
  paused.fakeFolder.busyTries = 20;
  // All these looks fall within the 20 busy tries. The pause at 12 takes a key, the one at 16 is
  // ended by its break, which leaves one key wait in total.
  paused.fakeKeyboard.raiseAtLook(12, KeyRequest::pause);
  paused.fakeKeyboard.raiseAtLook(16, KeyRequest::pause);
  paused.fakeKeyboard.raiseAtLook(16, KeyRequest::breakRun);
  paused.fakeKeyboard.raiseAtLook(20, KeyRequest::echo);
  runWithInput(paused, "x");
  EXPECT_EQ(paused.fakeConsole.written, finished);
  EXPECT_EQ(paused.fakeConsole.keyWaits, 1);
  EXPECT_EQ(paused.fakeConsole.writtenAtFirstKeyWait, kBanner);
  // The echo comes on during the wait, after the banner was written, so the printer gets only the
  // text that follows it.
  EXPECT_EQ(paused.fakePrinter.printed, finished.substr(kBanner.size()));
  EXPECT_EQ(paused.fakeFolder.waits, 20);
  EXPECT_EQ(paused.fakeFolder.releases, 1);
}

TEST(FolderReservation, WhatTheRunPrintedIsOutBeforeItWaits) {
  // Redirected, where the console gathers its text: the banner is out at every wait.
  FakePlatform platform;
  platform.fakeFolder.busyTries = 3;
  platform.fakeFolder.onWait = [&] {
    EXPECT_EQ(platform.fakeConsole.written, kBanner);
    EXPECT_EQ(platform.fakeConsole.gathered(), "");
  };
  runWithInput(platform, "a<!--b-->c");
  // The callback holds expectations, and the count proves that they were checked at each of the
  // three waits.
  EXPECT_EQ(platform.fakeFolder.waits, 3);
  EXPECT_TRUE(platform.fakeConsole.written.ends_with("Diese wurden entfernt.\r\n"));
}

TEST(FolderReservation, FolderThatTheStartingRunHoldsIsRefusedAtOnce) {
  FakePlatform platform;
  platform.fakeFolder.heldByOwnRun = true;
  runWithInput(platform, "a<!--b-->c");
  EXPECT_EQ(
      afterBanner(platform.fakeConsole.written),
      "\r\n" + reportLine("Unzul\x84ssiger Funktionsaufruf", StopPlace::interpreterStart) + "\r\n");
  // The refusal comes before the first command, so not even the old work file is removed. A folder
  // that is merely busy is waited for instead.
  EXPECT_TRUE(platform.fakeProcesses.calls.empty());
  EXPECT_EQ(platform.fakeFolder.waits, 0);
  EXPECT_FALSE(platform.fakeFiles.exists("grelmota.out"));
}

TEST(FolderReservation, FolderThatCannotBeReservedIsUsedAsBefore) {
  FakePlatform platform;
  platform.fakeFolder.unavailable = true;
  runWithInput(platform, "a<!--b-->c");
  EXPECT_TRUE(platform.fakeConsole.written.ends_with("Diese wurden entfernt.\r\n"));
  EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), "ac");
  // A reservation that cannot be made is not taken for a busy folder: the run goes on without one
  // and filters as usual.
  EXPECT_EQ(platform.fakeFolder.waits, 0);
}

}  // namespace
}  // namespace grelmota::test
