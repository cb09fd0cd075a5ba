// Helpers for the interpreter's tests: scratch folders, file trees, running the
// built program.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace grelmota::command::test {

// Relative path -> content. A folder is a path ending in '/' (its content empty).
using Tree = std::map<std::string, std::string>;

// A fresh folder under the system's temporary folder, removed with all its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeTree(const std::string& root, const Tree& tree);
[[nodiscard]] Tree readTree(const std::string& root);
// The tree with long contents replaced by their size and a hash, for readable diffs.
[[nodiscard]] Tree summarize(const Tree& tree);

[[nodiscard]] std::string readFile(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (an absolute path) in `cwd` with standard input from /dev/null and
// SIGPIPE at its default action; standard output and error are captured through
// files made in `scratch`, unless `stdoutFd` is given to serve as standard output.
[[nodiscard]] RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
                            const std::string& scratch, int stdoutFd = -1);

// Every byte value, CR LF pairs and the 0x1A end-of-file mark.
[[nodiscard]] const std::string& binaryContent();
// Deterministic content one byte larger than 1 MiB (well above the copy buffer).
[[nodiscard]] const std::string& largeContent();

}  // namespace grelmota::command::test
