/*
 * Turns the text of one COPY, DEL or ERASE command into a Command, or into a single error with
 * nothing carried out. The text is first split into words and redirection operators;
 * parseCommandLine then takes out the redirection and checks the verb, the number of operands and
 * the plus signs, in that order, so the earliest failing check decides the error. Names are kept
 * both as typed and as a system path. No state survives a call.
 */
#include "command_line.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "file_system.h"

namespace grelmota::command {
namespace {

constexpr bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Folds A to Z only, whatever the locale; bytes outside ASCII pass unchanged.
constexpr char foldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

struct Word {
  std::string text;
  bool unquotedPlus = false;  // a '+' outside quotes: would ask COPY to join files
};

enum class TokenKind { Word, RedirectTruncate, RedirectAppend };

// For the two redirection kinds the word stays empty; the target follows as a token of its own.
struct Token {
  TokenKind kind = TokenKind::Word;
  Word word;
};

struct Lexed {
  std::vector<Token> tokens;
  ParseError error = ParseError::None;
};

// Splits the text into words and redirection operators, left to right; the first
// refused byte ends the scan with its error.
Lexed lex(std::string_view text) {
  Lexed out;
  Word current;
  // Kept apart from the text being empty, because "" is a word too, though it has no characters.
  bool inWord = false;
  bool quoted = false;  // the current word has a quoted piece
  // The exchange also clears unquotedPlus, so a plus sign marks only the word it stands in.
  const auto finishWord = [&] {
    if (inWord) out.tokens.push_back({TokenKind::Word, std::exchange(current, {})});
    inWord = false;
    quoted = false;
  };
  const auto fail = [](ParseError error) { return Lexed{{}, error}; };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return fail(ParseError::Syntax);  // no file name can hold it
    if (c == ' ') {
      finishWord();
    } else if (c == '"') {
      // Quotes may open in the middle of a word and do not end it: ab"c d"e is the one word abc
      // de.
      inWord = true;
      quoted = true;
      // A doubled quote stands for one: "a""b" gives a"b. At the closing quote i stays on it, and
      // the outer loop steps past.
      for (++i;; ++i) {
        if (i >= text.size()) return fail(ParseError::UnterminatedQuote);
        const char q = text[i];
        if (q == '\0') return fail(ParseError::Syntax);
        if (q == '"') {
          if (i + 1 >= text.size() || text[i + 1] != '"') break;  // closing quote
          ++i;                                                    // doubled quote
        }
        current.text += q;
      }
    } else if (c == '|' || c == '&' || c == '<') {
      return fail(ParseError::Unsupported);
    } else if (c == '>') {
      // "2>" would redirect another channel elsewhere; we only redirect messages and
      // refuse rather than take the digit for a file name.
      const bool handleNumber = inWord && !quoted && current.text.size() == 1 &&
                                current.text[0] >= '0' && current.text[0] <= '9';
      // Refuses 2>x, but not a2>x, "2">x or 2 >x, where the blank has already finished the word.
      if (handleNumber) return fail(ParseError::Syntax);
      finishWord();
      const bool append = i + 1 < text.size() && text[i + 1] == '>';
      // Takes the second '>' along, so that >> is one operator; >>> becomes an append and a
      // truncate, which the parser refuses for want of a target.
      if (append) ++i;
      out.tokens.push_back({append ? TokenKind::RedirectAppend : TokenKind::RedirectTruncate, {}});
    } else {
      if (c == '+') current.unquotedPlus = true;
      current.text += c;
      inWord = true;
    }
  }
  finishWord();
  return out;
}

ParseResult failure(ParseError error, std::string word = {}) {
  ParseResult result;
  result.error = error;
  result.word = std::move(word);
  return result;
}

// The path is made first, since the text is then moved into the result.
Name makeName(std::string text) {
  std::string path = os::systemPath(text);
  return Name{std::move(text), std::move(path)};
}

}  // namespace

ParseResult parseCommandLine(std::string_view text) {
  Lexed lexed = lex(text);
  if (lexed.error != ParseError::None) return failure(lexed.error);

  Redirection output;
  std::vector<Word> words;
  for (std::size_t k = 0; k < lexed.tokens.size(); ++k) {
    Token& token = lexed.tokens[k];
    if (token.kind == TokenKind::Word) {
      // Words are gathered on both sides of a redirection, so copy >log a b has the operands a and
      // b.
      words.push_back(std::move(token.word));
      continue;
    }
    // One redirection at most, and it needs a target word right after it.
    const bool hasTarget =
        k + 1 < lexed.tokens.size() && lexed.tokens[k + 1].kind == TokenKind::Word;
    // A mode other than None also serves as the sign that a redirection was already seen.
    if (output.mode != RedirectMode::None || !hasTarget) return failure(ParseError::Syntax);
    output.mode =
        token.kind == TokenKind::RedirectAppend ? RedirectMode::Append : RedirectMode::Truncate;
    // Steps over the target, which would otherwise be counted as an operand.
    ++k;
    // Must come before the next line, which moves the text away.
    output.nullDevice = isNullDeviceName(lexed.tokens[k].word.text);
    output.target = makeName(std::move(lexed.tokens[k].word.text));
  }

  if (words.empty()) {
    // Blank text is Empty, but a redirection without a command, such as >x, is a syntax error.
    return failure(output.mode == RedirectMode::None ? ParseError::Empty : ParseError::Syntax);
  }

  Command command;
  std::size_t wantedOperands = 0;
  if (equalsIgnoringAsciiCase(words[0].text, "copy")) {
    command.verb = Verb::Copy;
    wantedOperands = 2;
  } else if (equalsIgnoringAsciiCase(words[0].text, "del") ||
             equalsIgnoringAsciiCase(words[0].text, "erase")) {
    command.verb = Verb::Delete;
    wantedOperands = 1;
  } else {
    return failure(ParseError::UnknownCommand, std::move(words[0].text));
  }
  // The one extra word is the verb. This check precedes the one for plus signs: copy a+b fails by
  // its count, copy a+b c as JoinFiles. DEL accepts a plus sign in a name.
  if (words.size() != wantedOperands + 1) return failure(ParseError::OperandCount);
  if (command.verb == Verb::Copy &&
      std::any_of(words.begin() + 1, words.end(), [](const Word& w) { return w.unquotedPlus; })) {
    return failure(ParseError::JoinFiles);
  }

  for (auto it = words.begin() + 1; it != words.end(); ++it) {
    command.operands.push_back(makeName(std::move(it->text)));
  }
  command.output = std::move(output);
  ParseResult result;
  result.command = std::move(command);
  return result;
}

// Drops a drive letter and turns backslashes round: C:\a\b becomes /a/b, C:a becomes a, and an
// empty name stays empty.
std::string toPosixPath(std::string_view name) {
  if (name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':') {
    name.remove_prefix(2);
    if (name.empty()) return ".";  // the drive alone: its current folder
  }
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// One trailing colon is allowed, so NUL and nul: both match, while nul.txt does not.
bool isNullDeviceName(std::string_view name) {
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  return equalsIgnoringAsciiCase(name, "nul");
}

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return foldAscii(x) == foldAscii(y);
         });
}

}  // namespace grelmota::command
