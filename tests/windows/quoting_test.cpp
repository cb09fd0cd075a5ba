// The input name in the copy command on Windows: what cmd.exe would expand stands outside the
// quotes, and grelmota-command.exe reads the text back as the same one name. The whole runs
// (whole_run.py) put the same names before wine's cmd.exe.
#include <gtest/gtest.h>

#include <string>

#include "command_line.h"
#include "platform/windows/windows_processes.h"
#include "staging.h"

namespace grelmota::test {
namespace {

WindowsProcesses processes;

std::string quoteFileName(const std::string& name) {
  return processes.quoteFileName(name);
}

// The name that grelmota-command takes as the source of the program's copy command.
std::string sourceRead(const std::string& name) {
  const std::string text = copyCommandFor(processes, name).text;
  const command::ParseResult parsed = command::parseCommandLine(text);
  EXPECT_TRUE(parsed.ok()) << text;
  if (!parsed.ok()) return {};
  EXPECT_EQ(parsed.command->operands[1].text, "grelmota.inp");
  EXPECT_TRUE(parsed.command->output.nullDevice);
  return parsed.command->operands[0].text;
}

TEST(WindowsQuoting, PercentStandsBetweenQuotedPieces) {
  const struct {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"INDEX.htm", "\"INDEX.htm\""},
      {"A%OS%B.htm", "\"A\"%\"OS\"%\"B.htm\""},
      {"%.htm", "%\".htm\""},
      {"A%", "\"A\"%"},
      {"%%CD%%", "%%\"CD\"%%"},
      {"%", "%"},
      {"A^B&C!D(E)F;G,H=I+J.htm", "\"A^B&C!D(E)F;G,H=I+J.htm\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteFileName(c.name), c.quoted);
    EXPECT_EQ(sourceRead(c.name), c.name);
  }
}

TEST(WindowsQuoting, BytesNoNameHoldsBecomeABarThatNamesNoFile) {
  for (const char c : std::string("\"<>\t\r\n\x01\x1f")) {
    const std::string name = std::string("A") + c + "B.htm";
    EXPECT_EQ(quoteFileName(name), "\"A|B.htm\"") << static_cast<int>(c);
    EXPECT_EQ(sourceRead(name), "A|B.htm");
  }
  // The quoting only adds bytes or replaces them one for one: the limit counts the name.
  EXPECT_EQ(copyCommandFor(processes, "A\"B%C").quotingBytes, 4U);
}

}  // namespace
}  // namespace grelmota::test
