// The input name from the command tail, and the staging of the work file.
#include <gtest/gtest.h>

#include "input_name.h"
#include "staging.h"
#include "test_support.h"

namespace grelmota::test {
namespace {

// The word starts after the leading spaces and ends at the next space, carriage return or NUL. A
// tab neither separates nor ends it, so " \tindex" gives "\tINDEX.htm". The extension is added
// only when the word holds no period at all, even in a folder part: "..\index" stays "..\INDEX".
// Upper-casing leaves the byte 0x84 as it is.
TEST(InputName, FirstWordUpperCasedWithTheDefaultExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  index\r", "INDEX.htm"},
      {" index.html\r", "INDEX.HTML"},
      {" Index.Htm other words\r", "INDEX.HTM"},
      {" c:\\web.old\\index\r", "C:\\WEB.OLD\\INDEX"},
      {" ..\\index\r", "..\\INDEX"},
      {" .\\index\r", ".\\INDEX"},
      {" index.\r", "INDEX."},
      {" \tindex\r", "\tINDEX.htm"},
      {" a\tb.htm\r", "A\tB.HTM"},
      {" \x84rger\r", "\x84RGER.htm"},
      {std::string_view(" ab\0cd\r", 7), "AB.htm"},
      {" ab\rcd", "AB.htm"},
      {" my page\r", "MY.htm"},
      {" \"q\".htm\r", "\"Q\".HTM"},
  };
  for (const auto& [tail, name] : cases) {
    FakePlatform platform;
    RunServices services(platform);
    // The name is also the failure message, so a mismatch shows which tail caused it.
    EXPECT_EQ(resolveInputName(services, tail), name) << tail;
    EXPECT_EQ(platform.fakeConsole.written, "");
  }
}

TEST(InputName, NoWordGivesTheUsageTextAndTheStop) {
  // The third tail has an explicit length of 5, because a view made from the bare literal would
  // end at the NUL. The NUL ends the tail, so the "x" behind it must not be taken as the name.
  for (const std::string_view tail :
       {std::string_view("\r"), std::string_view("    \r"), std::string_view(" \0 x\r", 5)}) {
    FakePlatform platform;
    RunServices services(platform);
    // The stop arrives as an exception, after the usage text and the report line have been written
    // to the console.
    EXPECT_THROW(resolveInputName(services, tail), RunEnded);
    EXPECT_EQ(platform.fakeConsole.written,
              "\r\nKeinen Dateinamen uebergeben.\r\nAnwendung: grelmota.exe Dateiname[.htm] \r\n"
              "\r\n" +
                  reportLine("STOP", StopPlace::usageStop) + "\r\n");
  }
}

// The quoting itself is the system's (tested beside each layer); the command around it and the
// count of the bytes it added are the same everywhere.
TEST(Staging, CopyCommandHoldsTheQuotedNameAndCountsTheQuoting) {
  FakeProcesses processes;
  for (const std::string name : {"INDEX.htm", "A\"B|C.htm", "A%OS%B.HTM"}) {
    const CopyCommand copy = copyCommandFor(processes, name);
    // The expected text comes from the same quoting function, so the case holds whatever quoting
    // the layer uses. Were "INDEX.htm" only put between two quote characters, the count would be
    // 11 - 9 = 2.
    const std::string quoted = processes.quoteFileName(name);
    EXPECT_EQ(copy.text, "copy " + quoted + " grelmota.inp >nul");
    EXPECT_EQ(copy.quotingBytes, quoted.size() - name.size());
  }
}

TEST(Staging, NameOf101BytesIsCopiedAndOf102IsRefusedBeforeAnyCopy) {
  for (const std::size_t size : {101U, 102U}) {
    FakePlatform platform;
    // The four bytes of ".htm" are taken off first, so 97 or 98 letters give exactly 101 or 102
    // bytes.
    const std::string name = std::string(size - 4, 'N') + ".htm";
    // The input exists for both lengths, so a refusal can only come from the length.
    platform.fakeFiles.entries[name].content = "page";
    playInterpreter(platform);
    RunServices services(platform);
    // Either outcome may pass here; the number of interpreter calls and the work file decide
    // below.
    try {
      stageWorkFile(services, name);
    } catch (const RunEnded&) {
    }
    EXPECT_EQ(platform.fakeProcesses.calls.size(), size == 101 ? 1U : 0U);
    EXPECT_EQ(platform.fakeFiles.exists("grelmota.inp"), size == 101);
  }
}

TEST(Staging, CopiedInputIsLeftClosedForTheFilter) {
  FakePlatform platform;
  platform.fakeFiles.entries["INDEX.htm"].content = "<p>page</p>";
  playInterpreter(platform);
  RunServices services(platform);
  stageWorkFile(services, "INDEX.htm");
  EXPECT_EQ(platform.fakeFiles.content("grelmota.inp"), "<p>page</p>");
  // Staging may open the copy to look at it, but must give the handle back before the filter opens
  // the file itself.
  EXPECT_EQ(platform.fakeFiles.openHandles, 0);
  EXPECT_EQ(platform.fakeConsole.written, "");
}

TEST(Staging, MissingOrEmptyInputIsReportedAndTheWorkFileDeleted) {
  // A missing input and an empty one end in the same message, and an empty work file must not stay
  // behind either.
  for (const bool exists : {false, true}) {
    FakePlatform platform;
    if (exists) platform.fakeFiles.entries["SUB/INDEX.htm"].content = "";
    // Output of an earlier run has to survive a staging that fails.
    platform.fakeFiles.entries["grelmota.out"].content = "earlier output";
    playInterpreter(platform);
    RunServices services(platform);
    EXPECT_THROW(stageWorkFile(services, "SUB/INDEX.htm"), RunEnded);
    EXPECT_EQ(platform.fakeConsole.written, "\r\nDatei SUB/INDEX.htm existiert nicht.\r\n\r\n\r\n" +
                                                reportLine("STOP", StopPlace::missingInputStop) +
                                                "\r\n");
    EXPECT_FALSE(platform.fakeFiles.exists("grelmota.inp"));
    EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), "earlier output");
    EXPECT_EQ(platform.fakeFiles.openHandles, 0);
  }
}

TEST(Staging, StaleWorkFileIsFilteredOnlyWhenTheCopySaysItSucceeded) {
  // An interpreter that can neither delete nor replace the work file an earlier run left, and
  // ends the copy with `copyStatus` (137: ended by a signal).
  for (const int copyStatus : {1, 137, 0}) {
    SCOPED_TRACE(copyStatus);
    FakePlatform platform;
    platform.fakeFiles.entries["INDEX.htm"].content = "new<!--y-->";
    platform.fakeFiles.entries["grelmota.inp"].content = "old<!--x-->";
    // This interpreter touches no file and only returns a status: `copyStatus` for the copy, 1 for
    // every other command. The old work file therefore stays in place throughout.
    platform.fakeProcesses.interpreter = [copyStatus](const InterpreterCall& call) {
      return InterpreterRun{StartResult::ran,
                            call.commandText.starts_with("copy") ? copyStatus : 1};
    };
    runProgram(platform, " index\r");
    // With status 0 the old content is filtered: "old<!--x-->" loses its comment and becomes
    // "old", and nothing of "new" appears.
    if (copyStatus == 0) {
      // Taken at its word.
      EXPECT_EQ(platform.fakeFiles.content("grelmota.out"), "old");
      continue;
    }
    EXPECT_EQ(platform.fakeConsole.written,
              std::string(kBanner) + "\r\nDatei INDEX.htm existiert nicht.\r\n\r\n\r\n" +
                  reportLine("STOP", StopPlace::missingInputStop) + "\r\n");
    EXPECT_EQ(platform.fakeFiles.content("grelmota.inp"), "old<!--x-->") << "left as it was";
    // The run stopped before the filter, so no output file was made.
    EXPECT_FALSE(platform.fakeFiles.exists("grelmota.out"));
    EXPECT_EQ(platform.fakeFiles.openHandles, 0);
  }
}

TEST(Staging, InputNamedLikeTheProgramsOwnFiles) {
  FakePlatform inp;
  inp.fakeFiles.entries["grelmota.inp"].content = "x";
  playInterpreter(inp);
  runProgram(inp, " grelmota.inp\r");
  EXPECT_NE(inp.fakeConsole.written.find("Datei GRELMOTA.INP existiert nicht."), std::string::npos)
      << "the start removal deleted it before the copy";

  // The input is copied to the work file before the output is written, so the run can replace its
  // own input: "a<!--b-->c" is kept in the work file and "ac" becomes the output.
  FakePlatform out;
  out.fakeFiles.entries["GRELMOTA.OUT"].content = "a<!--b-->c";
  playInterpreter(out);
  runProgram(out, " GRELMOTA.OUT\r");
  EXPECT_EQ(out.fakeFiles.content("grelmota.inp"), "a<!--b-->c");
  EXPECT_EQ(out.fakeFiles.content("grelmota.out"), "ac");
}

}  // namespace
}  // namespace grelmota::test
