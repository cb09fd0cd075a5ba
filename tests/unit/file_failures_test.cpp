// Every file operation of a run failing with every condition, and the report that results.
#include <gtest/gtest.h>

#include "reference_filter.h"
#include "test_support.h"

namespace grelmota::test {
namespace {

// The general message for a condition; expectedMessage holds the places that deviate from it.
struct ConditionCase {
  FileCondition condition;
  std::string_view message;
};

constexpr ConditionCase kConditions[] = {
    {FileCondition::fileNotFound, "Pfad-/Datei-Zugriffsfehler"},
    {FileCondition::pathNotFound, "Pfad nicht gefunden"},
    {FileCondition::accessDenied, "Pfad-/Datei-Zugriffsfehler"},
    {FileCondition::sharingViolation, "Zugriff nicht gestattet"},
    {FileCondition::noFreeHandle, "Pfad-/Datei-Zugriffsfehler"},
    {FileCondition::noDirectoryEntry, "Zu viele Dateien"},
    {FileCondition::fewerBytesWritten, "Diskette/Festplatte voll"},
    {FileCondition::writeProtected, "Zugriff nicht gestattet"},
    {FileCondition::notReady, "Diskette nicht bereit"},
    {FileCondition::mediumUnreadable, "Datentr\x84gerfehler"},
    {FileCondition::writeFault, "Ger\x84tefehler"},
    {FileCondition::driveAbsent, "Ger\x84t nicht verf\x81gbar"},
    {FileCondition::hardwareError, "Ger\x84te-E/A-Fehler"},
    {FileCondition::outOfMemory, "Speicherkapazit\x84t reicht nicht aus"},
};

// The phase decides what a failure may leave in grelmota.out: the earlier content after staging, a
// beginning of the new output during the filter (or the earlier content if an open failed), and
// the whole output once the companion file is handled.
enum class Phase { staging, filter, companion };

// One point of a run at which a fault is injected, with the place that the report has to name.
struct Site {
  FileOp op;
  std::string_view name;
  // Counts the calls of this operation on this file over the whole run, starting at 1. Staging
  // opens grelmota.inp first and the filter opens it again, so the filter's open is number 2.
  int nth;
  StopPlace place;
  Phase phase;
  // Leaves INDEX.htm out, for the creation and the removal of the work file, which a run with its
  // input present does not serve to test here.
  bool inputMissing = false;
};

// Opens fail from the given call on, so that no weaker access gets through.
constexpr Site kSites[] = {
    {FileOp::open, "grelmota.inp", 1, StopPlace::stagingWorkFileOpen, Phase::staging},
    {FileOp::createEmpty, "grelmota.inp", 1, StopPlace::stagingWorkFileCreate, Phase::staging,
     true},
    {FileOp::length, "grelmota.inp", 1, StopPlace::stagingWorkFileLength, Phase::staging},
    {FileOp::close, "grelmota.inp", 1, StopPlace::stagingWorkFileClose, Phase::staging},
    {FileOp::remove, "grelmota.inp", 1, StopPlace::stagingWorkFileDelete, Phase::staging, true},
    {FileOp::open, "grelmota.inp", 2, StopPlace::filterWorkFileOpen, Phase::filter},
    {FileOp::createForWriting, "grelmota.out", 1, StopPlace::filterOutputOpen, Phase::filter},
    {FileOp::length, "grelmota.inp", 2, StopPlace::filterWorkFileLength, Phase::filter},
    {FileOp::read, "grelmota.inp", 2, StopPlace::filterRead, Phase::filter},
    {FileOp::append, "grelmota.out", 1, StopPlace::filterAppend, Phase::filter},
    {FileOp::close, "grelmota.inp", 2, StopPlace::filterWorkFileClose, Phase::filter},
    {FileOp::close, "grelmota.out", 1, StopPlace::filterOutputClose, Phase::filter},
    {FileOp::open, "grelmota.DBM", 1, StopPlace::companionOpen, Phase::companion},
    {FileOp::createEmpty, "grelmota.DBM", 1, StopPlace::companionCreate, Phase::companion},
    {FileOp::close, "grelmota.DBM", 1, StopPlace::companionClose, Phase::companion},
};

// The message differs from the general one at two places only.
std::string_view expectedMessage(const Site& site, const ConditionCase& c) {
  // A missing file gets its own text only when the work file is deleted; elsewhere the same
  // condition reads as an access error.
  if (site.place == StopPlace::stagingWorkFileDelete &&
      c.condition == FileCondition::fileNotFound) {
    return "Datei nicht gefunden";
  }
  // Opening the output turns these two conditions into the message that the table otherwise gives
  // for noDirectoryEntry.
  if (site.place == StopPlace::filterOutputOpen &&
      (c.condition == FileCondition::fileNotFound || c.condition == FileCondition::noFreeHandle)) {
    return "Zu viele Dateien";
  }
  return c.message;
}

// Gives 1190 bytes, of which 550 are kept: ten pieces of 29 bytes and thirty of 30, each with a
// 16-byte comment.
std::string pageWithComments() {
  std::string page;
  for (int i = 0; i < 40; ++i) page += "<p>kept " + std::to_string(i) + "</p><!-- dropped -->";
  return page;
}

TEST(FileFailures, EveryOperationWithEveryConditionEndsWithItsReport) {
  const std::string page = pageWithComments();
  const std::string fullOutput = referenceFilter(page).output;
  for (const Site& site : kSites) {
    for (const ConditionCase& c : kConditions) {
      SCOPED_TRACE(testing::Message()
                   << stopLocation(site.place) << " " << site.name << " " << c.message);
      FakePlatform platform;
      // Blocks of 256 bytes split the page of 1190 into several reads, which the site failing the
      // second read depends on.
      platform.fakeFiles.readBlock = 256;
      // The last field keeps an open failing from the nth call on. Failing once would not do,
      // since a refused open is tried again with weaker access and the run could then end
      // normally.
      platform.fakeFiles.faults.push_back(
          {site.op, std::string(site.name), site.nth, c.condition, site.op == FileOp::open});
      // Known old content makes it visible whether a failed run has touched the output.
      platform.fakeFiles.entries["grelmota.out"].content = "earlier output";
      if (!site.inputMissing) platform.fakeFiles.entries["INDEX.htm"].content = page;
      playInterpreter(platform);
      // The exit code is 0 after a failure as well, so the console text is the only sign of it.
      EXPECT_EQ(runProgram(platform, " index\r"), 0);

      // The line end in front of the report is part of the check: the report has to begin its own
      // line even when dots were already printed.
      const std::string& written = platform.fakeConsole.written;
      EXPECT_TRUE(
          written.ends_with("\r\n" + reportLine(expectedMessage(site, c), site.place) + "\r\n"))
          << written;
      EXPECT_EQ(written.find("Es gab"), std::string::npos) << "no summary after a failure";
      EXPECT_EQ(platform.fakeFiles.openHandles, 0) << "every end closes every file";
      const std::string output = platform.fakeFiles.content("grelmota.out");
      if (site.phase == Phase::staging) {
        EXPECT_EQ(output, "earlier output");
      } else if (site.phase == Phase::filter) {
        // Staging is complete by now, so the work file has to hold the whole page whatever the
        // filter does.
        EXPECT_EQ(platform.fakeFiles.content("grelmota.inp"), page);
        if (site.place == StopPlace::filterWorkFileOpen ||
            site.place == StopPlace::filterOutputOpen) {
          EXPECT_EQ(output, "earlier output") << "untouched until it is opened";
        } else {
          // Output goes out in gathered appends, so a failure may leave any beginning of it, even
          // an empty one, but no byte that differs.
          EXPECT_TRUE(fullOutput.starts_with(output)) << output;
        }
      } else {
        EXPECT_EQ(output, fullOutput) << "the output is whole before the companion file";
      }
    }
  }
}

// A file operation that the user's break ended (it was waiting) ends the run as the break, at
// every place: no report, every file closed.
TEST(FileFailures, InterruptedOperationEndsTheRunAsTheBreak) {
  const std::string page = pageWithComments();
  for (const Site& site : kSites) {
    SCOPED_TRACE(testing::Message() << stopLocation(site.place) << " " << site.name);
    FakePlatform platform;
    platform.fakeFiles.readBlock = 256;
    // The fault strikes a single call, opens included: an interrupted open has to end the run and
    // not fall back to weaker access.
    platform.fakeFiles.faults.push_back(
        {site.op, std::string(site.name), site.nth, FileCondition::interrupted});
    if (!site.inputMissing) platform.fakeFiles.entries["INDEX.htm"].content = page;
    playInterpreter(platform);
    EXPECT_EQ(runProgram(platform, " index\r"), 0);
    // Unlike a report, the break text is the very end of the console output, with no line end
    // behind it.
    EXPECT_TRUE(platform.fakeConsole.written.ends_with("*Unterbrochen*"))
        << platform.fakeConsole.written;
    EXPECT_EQ(platform.fakeFiles.openHandles, 0);
  }
}

TEST(FileFailures, FullDiskKeepsExactlyTheBytesTheSystemAccepted) {
  const std::string page = pageWithComments();
  const std::string fullOutput = referenceFilter(page).output;
  // The second round needs the 550 kept bytes to go out in more than one append; otherwise its
  // fault would not strike and no message would appear.
  for (const int nth : {1, 2}) {
    FakePlatform platform;
    // The closing 5 is the number of bytes the failing append still takes. At the first append
    // these are the whole output; at the second they follow what the first one wrote, so only the
    // beginning is compared.
    platform.fakeFiles.faults.push_back(
        {FileOp::append, "grelmota.out", nth, FileCondition::fewerBytesWritten, false, 5});
    platform.fakeFiles.entries["INDEX.htm"].content = page;
    playInterpreter(platform);
    runProgram(platform, " index\r");
    const std::string output = platform.fakeFiles.content("grelmota.out");
    EXPECT_TRUE(fullOutput.starts_with(output));
    if (nth == 1) {
      EXPECT_EQ(output, fullOutput.substr(0, 5));
    }
    EXPECT_NE(platform.fakeConsole.written.find("Diskette/Festplatte voll"), std::string::npos);
  }
}

TEST(FileFailures, RefusedAccessFallsBackToWeakerOnes) {
  // A read-only work file and companion file open for reading; another process's read lock
  // leaves reading allowed too.
  FakePlatform platform;
  platform.fakeFiles.entries["grelmota.DBM"] = {"kept", true};
  // Both faults strike one call each, so a later open with weaker access gets through. If they
  // lasted, the run would end in a report, as at the open sites in the table.
  platform.fakeFiles.faults.push_back(
      {FileOp::open, "grelmota.inp", 1, FileCondition::sharingViolation});
  platform.fakeFiles.faults.push_back(
      {FileOp::open, "grelmota.inp", 2, FileCondition::writeProtected});
  runWithInput(platform, "a<!---->b");
  EXPECT_TRUE(platform.fakeConsole.written.ends_with("Diese wurden entfernt.\r\n"));
  EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), "ab");
  // The companion file already exists, so its content has to survive the run.
  EXPECT_EQ(platform.fakeFiles.content("grelmota.DBM"), "kept");
}

TEST(FileFailures, OutputThatIsAFolderOrReadOnlyOrLocked) {
  // The flags behind the content mean read-only, folder and locked, in that order, so the rows are
  // a folder, a read-only file and a locked one.
  const std::pair<FakeEntry, std::string_view> cases[] = {
      {{"", false, true}, "Pfad-/Datei-Zugriffsfehler"},
      {{"old", true}, "Pfad-/Datei-Zugriffsfehler"},
      {{"old", false, false, true}, "Zugriff nicht gestattet"},
  };
  for (const auto& [entry, message] : cases) {
    FakePlatform platform;
    platform.fakeFiles.entries["grelmota.out"] = entry;
    runWithInput(platform, "page");
    EXPECT_TRUE(platform.fakeConsole.written.ends_with(
        reportLine(message, StopPlace::filterOutputOpen) + "\r\n"));
    // A refused open must not have emptied the file: "old" is still there afterwards.
    EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), entry.content);
  }
}

}  // namespace
}  // namespace grelmota::test
