// The built grelmota-command program, one command line per case, each in a fresh
// folder. Every case checks the exit status, the exact output, an empty standard
// error and the whole folder afterwards (so stray temporary files show up).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace grelmota::command::test {
namespace {

// Runs the built program on real folders and compares what can be seen from outside: status,
// output and files. Most cases are table rows: allCases joins the three tables, and the
// parameterised test writes a row's starting tree, expands its arguments, runs the program and
// compares the folder with the expected tree. The remaining tests hand the program a standard
// output of their own making: a pipe nobody reads, the source file itself, and a pipe that is
// already full.
const std::string kProgram = GRELMOTA_COMMAND_PATH;
// Compared byte for byte, including the leading blanks and the CR LF; the redirection rows also
// expect it as the content of the target file.
const std::string kCopied = "        1 Datei(en) kopiert\r\n";
const std::string kUsage =
    "Aufruf: grelmota-command /C Befehl\r\nBefehle: COPY Quelle Ziel, DEL Name, ERASE Name\r\n";
const std::string kSelf = "Datei kann nicht auf sich selbst kopiert werden\r\n";
const std::string kUnsupported =
    "Pipes, Befehlsketten und Eingabeumleitung werden nicht unterstuetzt\r\n";

// The name appears as the command gave it, without its quotes and not as the mapped path: "del
// sub\x" reports "sub\x" with its backslash.
std::string notFound(const std::string& name) {
  return "Datei nicht gefunden - " + name + "\r\n";
}

struct ExeCase {
  // Becomes part of the GoogleTest name, so it must be unique across the three tables and hold
  // only letters, digits and underscores.
  std::string label;
  // A path ending in "/" stands for a folder. Folders that files imply may be left out here, but
  // `after` must list them: "sub/a.htm" alone before becomes "sub/" and "sub/a.htm" afterwards.
  Tree before;
  std::vector<std::string> args;  // after the program name; "{T}" is the folder's path
  int status;
  std::string out;
  Tree after;  // the whole folder afterwards
};

// Takes the tree by value, so the caller's stays as it was. For a path in both, the content from
// `more` wins; entries can be added or replaced but not removed, so a row whose file disappears
// spells out its `after` tree.
Tree with(Tree tree, const Tree& more) {
  for (const auto& [path, content] : more) tree[path] = content;
  return tree;
}

std::vector<ExeCase> copyCases() {
  const Tree src{{"src.htm", "<p>x</p>\r\n"}};
  const Tree bin{{"src.bin", binaryContent()}};
  const Tree big{{"big.bin", largeContent()}};
  // The old content differs from the source's, so a replaced destination and an untouched one can
  // be told apart.
  const Tree old = with(src, {{"dst.htm", "old destination"}});
  // Rows with status 1 expect the same tree before and after: a refused copy leaves nothing
  // behind. Source names are looked up exactly first, then without regard to ASCII case, taking
  // the first match in byte order: "iNDEX.HTM" picks "INDEX.htm" over "Index.htm" and "index.htm",
  // because 'N' (0x4E) sorts before 'n' (0x6E), so the copy holds "X". The rows with names
  // differing only in case need a scratch folder on a case-sensitive file system.
  return {
      {"CopiesEveryByteValue",
       bin,
       {"/C", "copy src.bin dst.bin"},
       0,
       kCopied,
       with(bin, {{"dst.bin", binaryContent()}})},
      {"CopiesFileLargerThanBuffer",
       big,
       {"/C", "copy big.bin dst.bin"},
       0,
       kCopied,
       with(big, {{"dst.bin", largeContent()}})},
      {"CopiesEmptyFile", {{"e", ""}}, {"/C", "copy e f"}, 0, kCopied, {{"e", ""}, {"f", ""}}},
      {"ReplacesDestination",
       old,
       {"/C", "copy src.htm dst.htm"},
       0,
       kCopied,
       with(src, {{"dst.htm", src.at("src.htm")}})},
      {"JoinsSplitArguments",
       src,
       {"/c", "copy", "src.htm", "dst.htm"},
       0,
       kCopied,
       with(src, {{"dst.htm", src.at("src.htm")}})},
      {"MissingSourceMakesNothing",
       src,
       {"/C", "copy nix.htm dst.htm"},
       1,
       notFound("nix.htm"),
       src},
      {"MissingSourceKeepsDestination",
       old,
       {"/C", "copy nix.htm dst.htm"},
       1,
       notFound("nix.htm"),
       old},
      {"SourceFolder",
       with(old, {{"sub/", ""}}),
       {"/C", "copy sub dst.htm"},
       1,
       "Quelle ist ein Verzeichnis - sub\r\n",
       with(old, {{"sub/", ""}})},
      {"DestinationFolderRefused",
       with(src, {{"sub/", ""}}),
       {"/C", "copy src.htm sub"},
       1,
       "Ziel ist ein Verzeichnis - sub\r\n",
       with(src, {{"sub/", ""}})},
      {"DestinationFolderMissing",
       src,
       {"/C", "copy src.htm nodir\\dst.htm"},
       1,
       "Zieldatei kann nicht erstellt werden - nodir\\dst.htm\r\n",
       src},
      {"OntoItself", src, {"/C", "copy src.htm src.htm"}, 1, kSelf, src},
      {"OntoItselfOtherPath", src, {"/C", "copy src.htm .\\src.htm"}, 1, kSelf, src},
      {"OntoItselfOtherCase", src, {"/C", "copy SRC.HTM C:src.htm"}, 1, kSelf, src},
      // Quoting.
      {"QuotedBlanks",
       {{"a b.htm", "1"}},
       {"/C", "copy \"a b.htm\" \"c d.htm\""},
       0,
       kCopied,
       {{"a b.htm", "1"}, {"c d.htm", "1"}}},
      {"QuotedPieceJoinsUnquoted",
       {{"a b.htm", "1"}},
       {"/C", "copy \"a b\".htm c"},
       0,
       kCopied,
       {{"a b.htm", "1"}, {"c", "1"}}},
      {"DoubledQuote",
       {{"say\"hi\".htm", "1"}},
       {"/C", "copy \"say\"\"hi\"\".htm\" c"},
       0,
       kCopied,
       {{"say\"hi\".htm", "1"}, {"c", "1"}}},
      {"UnterminatedQuote",
       src,
       {"/C", "copy \"src.htm dst.htm"},
       1,
       "Anfuehrungszeichen nicht geschlossen\r\n",
       src},
      // Specials outside quotes refuse the command and touch nothing.
      {"UnquotedPlus",
       {{"a+b.htm", "1"}},
       {"/C", "copy a+b.htm c"},
       1,
       "Verbinden von Dateien wird nicht unterstuetzt\r\n",
       {{"a+b.htm", "1"}}},
      {"UnquotedPipe",
       {{"a|b.htm", "1"}},
       {"/C", "copy a|b.htm c"},
       1,
       kUnsupported,
       {{"a|b.htm", "1"}}},
      {"UnquotedAmpersandInDel",
       {{"x&y.htm", "1"}, {"x", "2"}},
       {"/C", "del x&y.htm"},
       1,
       kUnsupported,
       {{"x&y.htm", "1"}, {"x", "2"}}},
      {"UnquotedInputRedirection", src, {"/C", "copy <src.htm dst.htm"}, 1, kUnsupported, src},
      // No wildcards.
      {"StarIsLiteral",
       {{"star*.htm", "1"}, {"starry.htm", "2"}},
       {"/C", "copy star*.htm c"},
       0,
       kCopied,
       {{"star*.htm", "1"}, {"starry.htm", "2"}, {"c", "1"}}},
      {"StarMatchesNothing",
       {{"starry.htm", "2"}},
       {"/C", "copy star*.htm c"},
       1,
       notFound("star*.htm"),
       {{"starry.htm", "2"}}},
      {"QuestionMarkMatchesNothing",
       {{"qx.htm", "2"}},
       {"/C", "del q?.htm"},
       1,
       notFound("q?.htm"),
       {{"qx.htm", "2"}}},
      // Folders, both slashes, drive letters.
      {"Backslashes",
       {{"sub/a.htm", "1"}},
       {"/C", "copy sub\\a.htm sub\\b.htm"},
       0,
       kCopied,
       {{"sub/", ""}, {"sub/a.htm", "1"}, {"sub/b.htm", "1"}}},
      {"MixedSlashes",
       {{"s/t/a.htm", "1"}},
       {"/C", "copy s/t\\a.htm s\\t/b.htm"},
       0,
       kCopied,
       {{"s/", ""}, {"s/t/", ""}, {"s/t/a.htm", "1"}, {"s/t/b.htm", "1"}}},
      {"DriveLetterRelative",
       {{"sub/a.htm", "1"}},
       {"/C", "copy C:sub\\a.htm d:b.htm"},
       0,
       kCopied,
       {{"sub/", ""}, {"sub/a.htm", "1"}, {"b.htm", "1"}}},
      {"DriveLetterRoot",
       {{"sub/a.htm", "1"}},
       {"/C", "copy C:{T}\\sub\\a.htm c:{T}/b.htm"},
       0,
       kCopied,
       {{"sub/", ""}, {"sub/a.htm", "1"}, {"b.htm", "1"}}},
      // Lookup without regard to case.
      {"CaseInsensitiveFile",
       {{"index.htm", "1"}},
       {"/C", "copy INDEX.HTM c"},
       0,
       kCopied,
       {{"index.htm", "1"}, {"c", "1"}}},
      {"CaseInsensitiveFolder",
       {{"sub/index.htm", "1"}},
       {"/C", "copy SUB\\Index.Htm c"},
       0,
       kCopied,
       {{"sub/", ""}, {"sub/index.htm", "1"}, {"c", "1"}}},
      {"FirstMatchInByteOrder",
       {{"Index.htm", "I"}, {"index.htm", "i"}, {"INDEX.htm", "X"}},
       {"/C", "copy iNDEX.HTM c"},
       0,
       kCopied,
       {{"Index.htm", "I"}, {"index.htm", "i"}, {"INDEX.htm", "X"}, {"c", "X"}}},
      {"ExactNameWins",
       {{"Index.htm", "I"}, {"index.htm", "i"}},
       {"/C", "copy index.htm c"},
       0,
       kCopied,
       {{"Index.htm", "I"}, {"index.htm", "i"}, {"c", "i"}}},
      {"FirstFolderInByteOrder",
       {{"Sub/a.htm", "S"}, {"sub/a.htm", "s"}},
       {"/C", "copy SUB\\A.HTM c"},
       0,
       kCopied,
       {{"Sub/", ""}, {"Sub/a.htm", "S"}, {"sub/", ""}, {"sub/a.htm", "s"}, {"c", "S"}}},
      {"HighBytesDoNotFold",
       {{"\xe4.htm", "1"}},
       {"/C", "copy \xc4.htm c"},
       1,
       notFound("\xc4.htm"),
       {{"\xe4.htm", "1"}}},
      // COPY's destination is exactly the name given, never a file that differs in case.
      {"DestinationOtherCaseUntouched",
       with(src, {{"DST.HTM", "the user's other file"}}),
       {"/C", "copy src.htm dst.htm"},
       0,
       kCopied,
       with(src, {{"DST.HTM", "the user's other file"}, {"dst.htm", src.at("src.htm")}})},
      {"NewNameKeepsItsCase",
       src,
       {"/C", "copy src.htm NEW.HTM"},
       0,
       kCopied,
       with(src, {{"NEW.HTM", src.at("src.htm")}})},
  };
}

// Names with bytes that are ordinary outside quotes, and specials inside them.
std::vector<ExeCase> specialNameCases() {
  std::vector<ExeCase> cases;
  // These stand bare in the command. "colon:.htm" keeps its colon because more than one letter
  // precedes it, and the high bytes are no valid UTF-8, so names must pass through as plain bytes.
  const char* const ordinary[] = {"semi;colon.htm", "pct%1%.htm",   "caret^.htm", "comma,x.htm",
                                  "tab\tname.htm",  "\xe4\xff.htm", "eq=.htm",    "colon:.htm"};
  int n = 0;
  for (const char* name : ordinary) {
    // Cases are numbered because the names hold characters that a test name may not contain.
    cases.push_back({"OrdinaryName" + std::to_string(n++),
                     {{name, "1"}},
                     {"/C", std::string("copy ") + name + " c"},
                     0,
                     kCopied,
                     {{name, "1"}, {"c", "1"}}});
  }
  const char* const special[] = {"a+b.htm",    "a|b.htm",  "x&y.htm",
                                 "in<out.htm", "gt>x.htm", "a b.htm"};
  // Numbering can restart because the label prefixes differ from the one above.
  n = 0;
  for (const char* name : special) {
    const std::string quoted = std::string("\"") + name + "\"";
    // The destination joins a quoted piece and a bare one: "a+b.htm".2 must become the single name
    // a+b.htm.2, so the special has to survive in both operands.
    cases.push_back({"QuotedSpecial" + std::to_string(n),
                     {{name, "1"}},
                     {"/C", "copy " + quoted + " " + quoted + ".2"},
                     0,
                     kCopied,
                     {{name, "1"}, {std::string(name) + ".2", "1"}}});
    // The counter advances only here, so both cases for a name share a number. With no file
    // present, the message must show the name without quotes, and "c" must not appear.
    cases.push_back({"QuotedSpecialMissing" + std::to_string(n++),
                     {},
                     {"/C", "copy " + quoted + " c"},
                     1,
                     notFound(name),
                     {}});
  }
  return cases;
}

std::vector<ExeCase> otherCases() {
  const Tree a{{"a.htm", "1"}};
  // Starts with content so that ">" and ">>" differ: truncating leaves only the new message,
  // appending leaves "first" and then the message.
  const Tree log{{"log.txt", "first\r\n"}};
  // Unlike COPY's source, DEL's name must match exactly, in its folders too. The "del grelmota.inp
  // >nul" row uses the very command that removeStaleWorkFile sends. Redirecting hides the message
  // but not the status, on which stageWorkFile relies. Two rows fix the order of work: an unknown
  // command leaves no log.txt, so parsing comes before the target is opened, and an unopenable
  // target leaves no "b", so the target is opened before the copy is made.
  return {
      {"Del", with(a, {{"b", "2"}}), {"/C", "del a.htm"}, 0, "", {{"b", "2"}}},
      {"EraseCommandWordInAnyCase", a, {"/C", "ERASE a.htm"}, 0, "", {}},
      // What DEL removes is only ever the file of exactly that name: a name that differs
      // in case is the user's other file.
      {"DelLeavesOtherCase", a, {"/C", "del A.HTM"}, 1, notFound("A.HTM"), a},
      {"DelLeavesCaseVariantsOfTheWorkFile",
       {{"GRELMOTA.INP", "u"}, {"Grelmota.Inp", "v"}},
       {"/C", "del grelmota.inp >nul"},
       1,
       "",
       {{"GRELMOTA.INP", "u"}, {"Grelmota.Inp", "v"}}},
      {"DelExactAmongCaseVariants",
       {{"a.htm", "1"}, {"A.HTM", "2"}},
       {"/C", "del A.HTM"},
       0,
       "",
       {{"a.htm", "1"}}},
      {"DelExactFolderCaseOnly",
       {{"Sub/x", "1"}},
       {"/C", "del sub\\x"},
       1,
       notFound("sub\\x"),
       {{"Sub/", ""}, {"Sub/x", "1"}}},
      {"DelQuotedSpecial", {{"a+b.htm", "1"}}, {"/C", "Del \"a+b.htm\""}, 0, "", {}},
      {"DelMissing", a, {"/C", "del nix.htm"}, 1, notFound("nix.htm"), a},
      {"DelFolder",
       {{"sub/", ""}},
       {"/C", "del sub"},
       1,
       "Verzeichnis wird nicht geloescht - sub\r\n",
       {{"sub/", ""}}},
      // Redirection.
      {"NulHidesMessage", a, {"/C", "copy a.htm b >nul"}, 0, "", with(a, {{"b", "1"}})},
      {"NulColonHidesError", a, {"/C", "copy nix b >NUL:"}, 1, "", a},
      {"NulAppend", a, {"/C", "copy a.htm b>>Nul"}, 0, "", with(a, {{"b", "1"}})},
      {"RedirectToFile",
       a,
       {"/C", "copy a.htm b > out.txt"},
       0,
       "",
       with(a, {{"b", "1"}, {"out.txt", kCopied}})},
      {"RedirectTruncates",
       with(a, log),
       {"/C", "copy a.htm b >log.txt"},
       0,
       "",
       with(a, {{"b", "1"}, {"log.txt", kCopied}})},
      {"RedirectAppends",
       with(a, log),
       {"/C", "del nix>>log.txt"},
       1,
       "",
       with(a, {{"log.txt", "first\r\n" + notFound("nix")}})},
      {"RedirectTargetUnopenable",
       a,
       {"/C", "copy a.htm b >nodir\\log.txt"},
       1,
       "Ausgabe kann nicht umgeleitet werden - nodir\\log.txt\r\n",
       a},
      {"RefusedCommandMakesNoTarget",
       a,
       {"/C", "type a.htm >log.txt"},
       1,
       "Unbekannter Befehl - type\r\n",
       a},
      // Usage and refusals.
      {"NoArguments", a, {}, 1, kUsage, a},
      {"NoSwitch", a, {"copy a.htm b"}, 1, kUsage, a},
      {"OtherSwitch", a, {"/K", "copy a.htm b"}, 1, kUsage, a},
      {"NoCommandText", a, {"/C"}, 1, kUsage, a},
      {"BlankCommandText", a, {"/C", "  "}, 1, kUsage, a},
      {"UnknownCommand", a, {"/C", "ren a.htm b"}, 1, "Unbekannter Befehl - ren\r\n", a},
      {"WrongOperandCount", a, {"/C", "copy a.htm"}, 1, "Falsche Anzahl von Parametern\r\n", a},
      {"OtherChannelRedirection", a, {"/C", "copy a.htm 2>nul"}, 1, "Syntaxfehler\r\n", a},
  };
}

std::vector<ExeCase> allCases() {
  std::vector<ExeCase> cases = copyCases();
  // A further table function must be named here, or its rows never run; it needs the same
  // signature, since the list holds plain function pointers of one type.
  for (auto* more : {&specialNameCases, &otherCases}) {
    for (ExeCase& c : more()) cases.push_back(std::move(c));
  }
  return cases;
}

std::string expand(std::string arg, const std::string& folder) {
  // Each search starts again at the front, so `folder` must not contain "{T}" itself. With the
  // folder /tmp/w, "C:{T}\sub\a.htm" becomes "C:/tmp/w\sub\a.htm"; the 3 is the placeholder's
  // length.
  for (std::size_t at; (at = arg.find("{T}")) != std::string::npos;) arg.replace(at, 3, folder);
  return arg;
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ExeCase& c, std::ostream* os) {
  *os << c.label;
}

class Executable : public ::testing::TestWithParam<ExeCase> {};

TEST_P(Executable, RunsCommandLine) {
  const ExeCase& c = GetParam();
  TempDir scratch;
  // The case gets a folder one level below the scratch folder, and only this one is read back, so
  // files placed beside it do not disturb the comparison.
  const std::string work = scratch.path() + "/work";
  // Made explicitly because some rows start with an empty tree, which gives writeTree no entry to
  // create a folder for.
  std::filesystem::create_directory(work);
  writeTree(work, c.before);

  std::vector<std::string> argv{kProgram};
  // "{T}" stands for the case's own folder, not the scratch folder above it, so absolute paths in
  // a command lead to the files just written.
  for (const std::string& arg : c.args) argv.push_back(expand(arg, work));
  const RunResult result = run(argv, work, scratch.path());

  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(summarize(readTree(work)), summarize(c.after));
}

// The label ends the full test name, as in CommandLines/Executable.RunsCommandLine/Del, which is
// what a filter for a single row has to match. The outer `param` is GoogleTest's info object, the
// inner one the ExeCase.
INSTANTIATE_TEST_SUITE_P(CommandLines, Executable, ::testing::ValuesIn(allCases()),
                         [](const auto& param) { return param.param.label; });

// A reader that went away before the message must not kill the program.
TEST(ExecutableOutput, SurvivesClosedStandardOutput) {
  TempDir scratch;
  const std::string work = scratch.path() + "/work";
  writeTree(work, {{"a.htm", "1"}});
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // With the only read end closed before the program starts, a write to the pipe fails with EPIPE
  // and raises SIGPIPE, whose default action ends the process.
  ASSERT_EQ(::close(pipeFds[0]), 0);
  const RunResult result = run({kProgram, "/C", "copy a.htm b"}, work, scratch.path(), pipeFds[1]);
  ASSERT_EQ(::close(pipeFds[1]), 0);
  // The copy itself succeeded, so losing its message must not change the status.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readTree(work), (Tree{{"a.htm", "1"}, {"b", "1"}}));
}

// A source that standard output appends to would take in the messages written meanwhile.
TEST(ExecutableOutput, RefusesSourceThatItsOutputWritesTo) {
  TempDir scratch;
  const std::string work = scratch.path() + "/work";
  writeTree(work, {{"a.htm", "1"}});
  // O_APPEND puts whatever the program prints after the existing "1"; without it, writing would
  // start at offset 0 and overwrite that byte.
  const int appended = ::open((work + "/a.htm").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appended, 0);
  const RunResult result = run({kProgram, "/C", "copy a.htm b"}, work, scratch.path(), appended);
  ASSERT_EQ(::close(appended), 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  // The refusal itself lands in a.htm, since that is the program's output. The tree has no "b", so
  // the refusal must come without leaving a destination behind.
  EXPECT_EQ(readTree(work), (Tree{{"a.htm", "1Quelle ist zugleich die Ausgabe - a.htm\r\n"}}));
}

// A pipe left non-blocking by another program, and full when the message comes, is waited
// for: its reader gets every byte once it reads again.
TEST(ExecutableOutput, WaitsForFullNonBlockingStandardOutput) {
  TempDir scratch;
  const std::string work = scratch.path() + "/work";
  writeTree(work, {{"a.htm", "1"}});
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The flag belongs to the open pipe end rather than to one descriptor, so the program that
  // receives this end sees it too: a write to the full pipe fails with EAGAIN instead of blocking.
  // The read end stays blocking.
  ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  std::size_t filled = 0;
  // Writes until the pipe takes no more; `filled` counts the bytes that will arrive ahead of the
  // message.
  for (ssize_t n = 0; (n = ::write(pipeFds[1], filler.data(), filler.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  // Confirms that the loop ended because the pipe was full and not through another error; it has
  // to come before any call that could change errno.
  ASSERT_EQ(errno, EAGAIN);
  std::string received;
  std::thread reader([&] {
    // The delay gives the program time to meet the full pipe before anything is drained; the
    // checks below hold in either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[65536];
    // Reading ends at 0, which a pipe delivers only once its last write end is closed.
    for (ssize_t n = 0; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const RunResult result = run({kProgram, "/C", "copy a.htm b"}, work, scratch.path(), pipeFds[1]);
  // Must come before the join: while this write end is open, the reader never sees the end of the
  // pipe and the join would wait forever.
  ASSERT_EQ(::close(pipeFds[1]), 0);
  // `received` belongs to the reader thread until here, and the read end must stay open until that
  // thread is done with it.
  reader.join();
  ASSERT_EQ(::close(pipeFds[0]), 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The size is asserted first because substr throws when `filled` lies beyond the end. With 65536
  // bytes of filler and the 29-byte message, 65565 bytes must arrive: none lost, none sent twice.
  ASSERT_EQ(received.size(), filled + kCopied.size());
  EXPECT_EQ(received.substr(filled), kCopied);
  EXPECT_EQ(readTree(work), (Tree{{"a.htm", "1"}, {"b", "1"}}));
}

}  // namespace
}  // namespace grelmota::command::test
