// The command-line parser on its own: what each text is understood as.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace grelmota::command {
namespace {

using namespace std::string_view_literals;

// Feeds command texts to parseCommandLine and compares what comes back as data; nothing is carried
// out and the tests create no files. For the large table, describe flattens a result into one
// readable string, with errorName supplying the word for a refusal, so one row holds a complete
// expectation. The other two tests read the operands directly: one checks the text of names, byte
// by byte, the other the path that a name is mapped to.
std::string errorName(ParseError error) {
  switch (error) {
    case ParseError::None:
      return "none";
    case ParseError::Empty:
      return "empty";
    case ParseError::Syntax:
      return "syntax";
    case ParseError::UnterminatedQuote:
      return "quote";
    case ParseError::Unsupported:
      return "unsupported";
    case ParseError::JoinFiles:
      return "join";
    case ParseError::UnknownCommand:
      return "unknown";
    case ParseError::OperandCount:
      return "count";
  }
  // Reached only by a value without a case above; "error ?" equals no expected text, so such a
  // value fails its row.
  return "?";
}

// "COPY [a] [b] >[out]" for a command, "error KIND [word]" for a refusal.
std::string describe(const ParseResult& result) {
  if (!result.ok()) {
    // The word is shown for whichever error carries one, so a row such as "error count" also
    // checks that this refusal has no word, while "type a" must give "error unknown type".
    return "error " + errorName(result.error) + (result.word.empty() ? "" : " " + result.word);
  }
  const Command& command = *result.command;
  // A verb other than Copy is shown as DEL, which is how "erase x" is checked to mean the same as
  // "del x"; a third verb needs its own branch here.
  std::string text = command.verb == Verb::Copy ? "COPY" : "DEL";
  // The brackets show where a name begins and ends: copy "" c gives "COPY [] [c]", so an empty
  // operand differs from an absent one.
  for (const Name& name : command.operands) text += " [" + name.text + "]";
  const Redirection& output = command.output;
  if (output.mode != RedirectMode::None) {
    text += output.mode == RedirectMode::Append ? " >>" : " >";
    // The target's text is left out for the null device, so "NUL:" and "Nul" both compare as
    // ">NUL", while "nul.txt" appears in brackets as a file.
    text += output.nullDevice ? "NUL" : "[" + output.target.text + "]";
  }
  return text;
}

// What `expected` means depends on the table: describe's text in the first test, a mapped path in
// the last.
struct ParseCase {
  std::string_view text;
  std::string_view expected;
};

TEST(ParseCommandLine, UnderstandsOrRefusesEachText) {
  // Rows with an embedded NUL need the sv suffix: "copy a\0b c"sv keeps its 10 bytes, while the
  // plain literal would end at the NUL and test "copy a" instead.
  const ParseCase cases[] = {
      // Command words in any case, blanks around and between words.
      {"copy a b", "COPY [a] [b]"},
      {"  CoPy   a  b  ", "COPY [a] [b]"},
      {"DEL x", "DEL [x]"},
      {"erase x", "DEL [x]"},
      {"\"copy\" a b", "COPY [a] [b]"},
      // Quoting: literal words, doubled quotes, adjacent pieces.
      {"copy \"a b.htm\" c", "COPY [a b.htm] [c]"},
      {"copy \"a b\".htm c", "COPY [a b.htm] [c]"},
      {"copy x\"y z\"w c", "COPY [xy zw] [c]"},
      {"copy \"say \"\"hi\"\"\" c", "COPY [say \"hi\"] [c]"},
      {"copy \"\"\"\" c", "COPY [\"] [c]"},
      {"copy \"\" c", "COPY [] [c]"},
      {"copy \"a\"\"b\" c", "COPY [a\"b] [c]"},
      {"copy \"a+b|c&d<e>f\" g", "COPY [a+b|c&d<e>f] [g]"},
      {"copy \">nul\" g", "COPY [>nul] [g]"},
      // Specials outside quotes.
      {"copy a+b c", "error join"},
      {"copy a b+c", "error join"},
      {"del a+b", "DEL [a+b]"},
      {"copy a|b c", "error unsupported"},
      {"copy a b | del a", "error unsupported"},
      {"copy a b & del a", "error unsupported"},
      {"copy a b&&del a", "error unsupported"},
      {"copy <a b", "error unsupported"},
      {"del x&y", "error unsupported"},
      // Ordinary name bytes: no separators, variables, escapes or wildcards.
      {"copy semi;colon pct%1%", "COPY [semi;colon] [pct%1%]"},
      {"copy a^b star*?.htm", "COPY [a^b] [star*?.htm]"},
      {"copy a,b c=d", "COPY [a,b] [c=d]"},
      {"copy \xe4.htm \xc4\t.htm", "COPY [\xe4.htm] [\xc4\t.htm]"},
      {"copy a\tb", "error count"},  // a tab does not separate words
      // Redirection forms.
      {"copy a b >nul", "COPY [a] [b] >NUL"},
      {"copy a b>NUL:", "COPY [a] [b] >NUL"},
      {"copy a b > Nul", "COPY [a] [b] >NUL"},
      {"copy a b >>nul", "COPY [a] [b] >>NUL"},
      {"copy a b >nul.txt", "COPY [a] [b] >[nul.txt]"},
      {"copy a b >out.txt", "COPY [a] [b] >[out.txt]"},
      {"copy a b>>\"log file\"", "COPY [a] [b] >>[log file]"},
      {">nul copy a b", "COPY [a] [b] >NUL"},
      {"copy a >nul b", "COPY [a] [b] >NUL"},
      {"copy a b2>nul", "COPY [a] [b2] >NUL"},
      {"copy a \"2\">nul", "COPY [a] [2] >NUL"},
      {"copy a 2>nul", "error syntax"},  // another channel's redirection
      {"copy a b >", "error syntax"},
      {"copy a b > ", "error syntax"},
      {"copy a b >nul >x", "error syntax"},
      {"copy a b >>>x", "error syntax"},
      {"copy a b > >x", "error syntax"},
      {">nul", "error syntax"},
      // Unterminated quotes, NUL bytes, unknown commands, operand counts.
      {"copy \"a b", "error quote"},
      {"copy \"a\"\" b", "error quote"},
      {"copy a \"", "error quote"},
      {"copy a\0b c"sv, "error syntax"},
      {"copy \"a\0b\" c"sv, "error syntax"},
      {"", "error empty"},
      {"   ", "error empty"},
      {"type a", "error unknown type"},
      {"copyx a b", "error unknown copyx"},
      {"\tcopy a b", "error unknown \tcopy"},
      {"copy", "error count"},
      {"copy a", "error count"},
      {"copy a b c", "error count"},
      {"del", "error count"},
      {"del a b", "error count"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(describe(parseCommandLine(c.text)), c.expected);
  }
}

// Every byte a command line can hold, quoted or (where it is no special) unquoted,
// comes back as a name character.
TEST(ParseCommandLine, EveryByteIsANameCharacter) {
  const std::string_view specials = " \"|&<>+";
  // Byte 0 is left out because it is refused even inside quotes, as the table above expects.
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // With a letter on either side, a byte that is dropped or taken as a separator changes the
    // name or the operand count.
    const std::string name = std::string("a") + c + "b";
    SCOPED_TRACE(b);
    // Only the quote needs another spelling inside quotes: it is doubled, so "a""b" reads back as
    // a"b.
    const std::string inQuotes = c == '"' ? "a\"\"b" : name;
    ParseResult quoted = parseCommandLine("copy \"" + inQuotes + "\" y");
    ASSERT_TRUE(quoted.ok());
    EXPECT_EQ(quoted.command->operands[0].text, name);
    // The specials are tried in quotes only, since bare they split, quote, redirect or refuse:
    // "copy a+b y" is a join error.
    if (specials.find(c) == std::string_view::npos) {
      ParseResult bare = parseCommandLine("copy " + name + " y");
      ASSERT_TRUE(bare.ok());
      EXPECT_EQ(bare.command->operands[0].text, name);
    }
  }
}

TEST(ParseCommandLine, MapsNamesToPaths) {
  // Only a single ASCII letter before a colon counts as a drive, and it is dropped once: "a:b:c"
  // becomes "b:c", while "ab:c" and "1:x" stay. A drive with nothing after it becomes ".", the
  // current folder.
  const ParseCase cases[] = {
      {"a.htm", "a.htm"},
      {"sub\\a.htm", "sub/a.htm"},
      {"sub/dir\\a.htm", "sub/dir/a.htm"},
      {"C:\\x\\y.htm", "/x/y.htm"},
      {"c:/x", "/x"},
      {"Z:\\", "/"},
      {"C:", "."},
      {"q:sub\\a", "sub/a"},
      {"a:b:c", "b:c"},
      {"ab:c", "ab:c"},
      {"1:x", "1:x"},
      {"\xc4:x", "\xc4:x"},
      {"\\\\host\\x", "//host/x"},
      {"\"a b\\c\"", "a b/c"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // The row's text is pasted in unquoted, so a name with a blank must bring its own quotes. The
    // redirection target checks that it is mapped by the same rules as an operand.
    const ParseResult result = parseCommandLine("del " + std::string(c.text) + " >C:\\log");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.command->operands[0].path, c.expected);
    EXPECT_EQ(result.command->output.target.path, "/log");
  }
}

}  // namespace
}  // namespace grelmota::command
