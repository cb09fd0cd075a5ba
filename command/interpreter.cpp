/*
 * Takes one command from the program's arguments to an exit status. The arguments are joined into
 * a text, the text is parsed, a redirection target is opened, and only then does COPY or DEL run.
 * Its status becomes an Outcome, whose message goes to the redirection target if one is open and
 * otherwise to the given output. Trouble with the redirection itself is reported on that output,
 * and it makes the exit status a failure.
 */
#include "interpreter.h"

#include <string>

#include "command_line.h"
#include "file_ops.h"
#include "file_system.h"
#include "messages.h"

namespace grelmota::command {
namespace {

bool isCommandSwitch(std::string_view arg) {
  return arg == "/C" || arg == "/c";
}

// The line is put together first and handed over in one call; the result tells whether all of it
// was written, which matters only for a redirected message.
bool writeLine(os::Handle out, std::string_view text, std::string_view name) {
  std::string line(text);
  if (!name.empty()) {
    line += " - ";
    line += name;
  }
  line += "\r\n";
  return os::writeAll(out, line);
}

void writeUsage(os::Handle out) {
  writeMessage(out, messages::kUsage);
  writeMessage(out, messages::kUsageCommands);
}

// Empty is answered with the usage before this is asked. Without a default label, a compiler can
// warn when a new error has no case.
std::string_view parseErrorMessage(ParseError error) {
  switch (error) {
    case ParseError::UnterminatedQuote:
      return messages::kUnterminatedQuote;
    case ParseError::Unsupported:
      return messages::kUnsupported;
    case ParseError::JoinFiles:
      return messages::kJoinFiles;
    case ParseError::UnknownCommand:
      return messages::kUnknownCommand;
    case ParseError::OperandCount:
      return messages::kOperandCount;
    case ParseError::None:
    case ParseError::Empty:
    case ParseError::Syntax:
      break;
  }
  return messages::kSyntax;
}

// Both views borrow: the name points into the parsed command's operands, so an Outcome must not
// outlive the ParseResult.
struct Outcome {
  int status = kExitFailed;
  std::string_view message;  // empty: nothing to say
  std::string_view name;
};

Outcome copyOutcome(CopyStatus status, const Name& source, const Name& destination) {
  switch (status) {
    case CopyStatus::Copied:
      return {kExitDone, messages::kCopied, {}};
    case CopyStatus::SourceMissing:
      return {kExitFailed, messages::kNotFound, source.text};
    case CopyStatus::SourceIsFolder:
      return {kExitFailed, messages::kSourceIsFolder, source.text};
    case CopyStatus::SourceUnreadable:
      return {kExitFailed, messages::kUnreadable, source.text};
    case CopyStatus::SourceIsOutput:
      return {kExitFailed, messages::kSourceIsOutput, source.text};
    case CopyStatus::SameFile:
      return {kExitFailed, messages::kSameFile, {}};
    case CopyStatus::DestinationIsFolder:
      return {kExitFailed, messages::kDestinationIsFolder, destination.text};
    case CopyStatus::DestinationFailed:
      return {kExitFailed, messages::kCannotCreate, destination.text};
    case CopyStatus::CopyFailed:
      break;
  }
  return {kExitFailed, messages::kCopyFailed, source.text};
}

Outcome deleteOutcome(DeleteStatus status, const Name& name) {
  switch (status) {
    case DeleteStatus::Deleted:
      // Success is silent, so "DEL A > LOG" leaves LOG created or truncated but gets no line.
      return {kExitDone, {}, {}};
    case DeleteStatus::Missing:
      return {kExitFailed, messages::kNotFound, name.text};
    case DeleteStatus::IsFolder:
      return {kExitFailed, messages::kFolderNotDeleted, name.text};
    case DeleteStatus::Failed:
      break;
  }
  return {kExitFailed, messages::kCannotDelete, name.text};
}

}  // namespace

void writeMessage(os::Handle out, std::string_view text, std::string_view name) {
  static_cast<void>(writeLine(out, text, name));
}

int runArguments(std::span<const char* const> args, os::Handle out) {
  if (args.size() < 2 || !isCommandSwitch(args[0])) {
    writeUsage(out);
    return kExitFailed;
  }
  std::string text = args[1];
  // {"/C", "COPY", "A", "B"} becomes "COPY A B". No quotes are added, so a name with blanks needs
  // its own quotes within the text.
  for (const char* piece : args.subspan(2)) {
    text += ' ';
    text += piece;
  }
  return runCommandText(text, out);
}

int runCommandText(std::string_view text, os::Handle out) {
  const ParseResult parsed = parseCommandLine(text);
  if (parsed.error == ParseError::Empty) {
    writeUsage(out);
    return kExitFailed;
  }
  // A refused command does nothing at all: not even its redirection target is made.
  if (!parsed.ok()) {
    writeMessage(out, parseErrorMessage(parsed.error), parsed.word);
    return kExitFailed;
  }
  const Command& command = *parsed.command;
  const Redirection& output = command.output;

  // Stays invalid without a redirection and for the null device; the code below chooses the
  // message's way by that.
  os::File redirected;
  if (output.mode != RedirectMode::None && !output.nullDevice) {
    redirected = os::openMessageFile(output.target.path, output.mode == RedirectMode::Append);
    if (!redirected.valid()) {
      writeMessage(out, messages::kCannotRedirect, output.target.text);
      return kExitFailed;
    }
  }

  const std::vector<Name>& names = command.operands;
  // The indexes rely on the parser, which refuses a COPY without two names and a DEL without one
  // as OperandCount.
  const Outcome outcome = command.verb == Verb::Copy
                              ? copyOutcome(copyFile(names[0], names[1]), names[0], names[1])
                              : deleteOutcome(deleteFile(names[0]), names[0]);

  if (output.nullDevice || outcome.message.empty()) {
    // Nothing to write, or written to the null device.
  } else if (!redirected.valid()) {
    writeMessage(out, outcome.message, outcome.name);
  } else if (!writeLine(redirected.get(), outcome.message, outcome.name)) {
    // By now the command has run: a finished copy stays in place although the status says failed.
    writeMessage(out, messages::kRedirectWriteFailed, output.target.text);
    return kExitFailed;
  }
  // Closed by hand because the destructor would drop an error that the system reports only on
  // closing.
  if (redirected.valid() && !redirected.close()) {
    writeMessage(out, messages::kRedirectWriteFailed, output.target.text);
    return kExitFailed;
  }
  return outcome.status;
}

}  // namespace grelmota::command
