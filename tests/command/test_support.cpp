/*
 * Builds a scratch folder with a known file tree, runs a program in it and gathers what it left
 * behind. writeTree and readTree share one map form, so the trees before and after a run can be
 * compared directly. run sends the program's output to files, which readFile loads once the
 * program has ended. Setup failures throw, while the program's own failure is returned as a
 * status.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace grelmota::command::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "grelmota-command-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer. The folder is open
  // to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The filesystem calls below report through this code, because an exception leaving a destructor
  // would end the test process.
  std::error_code error;
  // Tests may leave folders without write permission; make them removable again.
  for (auto it = fs::recursive_directory_iterator(path_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The rights are added while the iterator stands on the folder, before increment tries to
    // enter it.
    if (it->is_directory(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(path_, error);
}

void writeTree(const std::string& root, const Tree& tree) {
  for (const auto& [relative, content] : tree) {
    const fs::path path = fs::path(root) / relative;
    if (relative.ends_with('/')) {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing here brings a write error to light; the stream's destructor would drop it silently.
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
  }
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened gives an empty string, just as an empty file does.
  content << file.rdbuf();
  return content.str();
}

Tree readTree(const std::string& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      // Folders that writeTree made only as parents appear here too: {"a/b"} reads back as {"a/",
      // "a/b"}. A tree meant for comparison must list them.
      tree[relative + "/"] = "";
    } else {
      tree[relative] = readFile(entry.path().string());
    }
  }
  return tree;
}

Tree summarize(const Tree& tree) {
  Tree summary;
  for (const auto& [path, content] : tree) {
    if (content.size() <= 64) {
      summary[path] = content;
      continue;
    }
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    // Without the cast a negative char would be sign-extended and disturb the upper bits of the
    // hash.
    for (const char c : content) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    std::string text = std::to_string(content.size());
    text.append(" bytes, hash ").append(std::to_string(hash));
    summary[path] = std::move(text);
  }
  return summary;
}

RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::string& scratch, int stdoutFd) {
  // Files instead of pipes let the child write any amount while the parent only waits; a full pipe
  // would block both.
  const std::string outPath = scratch + "/stdout";
  const std::string errPath = scratch + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Actions run in the order added: the output files are opened before the folder changes, but a
  // relative argv[0] would be looked up from `cwd`.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // An ignored SIGPIPE would be inherited and hide whether the program ignores it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without this flag the signal set above has no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // With a caller's descriptor `out` stays empty, so a file left by an earlier run in the same
  // scratch folder is not taken for this output.
  if (stdoutFd < 0) result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

const std::string& binaryContent() {
  static const std::string content = [] {
    std::string bytes;
    // A round adds 256 + 9 bytes, so with the final mark the content is 3 * 265 + 1 = 796 bytes
    // long.
    for (int round = 0; round < 3; ++round) {
      for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
      bytes += "line\r\n\x1a\r\n";
    }
    bytes += '\x1a';
    return bytes;
  }();
  return content;
}

const std::string& largeContent() {
  static const std::string content = [] {
    std::string bytes((std::size_t{1} << 20) + 1, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
      state = state * 1103515245U + 12345U;
      // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
      // byte has a period of at most 256.
      c = static_cast<char>(state >> 24);
    }
    return bytes;
  }();
  return content;
}

}  // namespace grelmota::command::test
