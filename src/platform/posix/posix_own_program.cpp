#include "posix_own_program.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace grelmota {
namespace {

// How many "#!" lines in a row the system follows when a script names a script.
constexpr int kScriptDepth = 5;

// The program that the system starts for the script `path`: the first word of its "#!" line;
// empty for anything else.
std::string scriptInterpreter(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  // Only a regular file is read: a terminal or a FIFO would give up bytes meant for others.
  struct stat status {};
  std::array<char, 256> head{};
  const ssize_t got = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
                          ? ::read(fd, head.data(), head.size())
                          : -1;
  ::close(fd);
  if (got < 2 || head[0] != '#' || head[1] != '!') return {};
  const std::string_view line(head.data() + 2, static_cast<std::size_t>(got) - 2);
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const std::size_t end = line.find_first_of(" \t\n", start);
  return std::string(line.substr(start, end == std::string_view::npos ? end : end - start));
}

// `name` looked up as the shell looks up a command: in each folder of PATH in turn, an empty
// entry meaning the current folder.
std::string searchedInPath(const std::string& name) {
  const char* const variable = ::getenv("PATH");
  std::string_view folders = variable != nullptr ? variable : "/usr/bin:/bin";
  while (true) {
    const std::size_t end = folders.find(':');
    const std::string_view folder = folders.substr(0, end);
    const std::string candidate = folder.empty() ? name : std::string(folder) + "/" + name;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string_view::npos) return {};
    folders.remove_prefix(end + 1);
  }
}

}  // namespace

OwnProgram::OwnProgram(const std::string& path, const struct stat& status)
    : folder_(path.substr(0, path.find_last_of('/') + 1)),
      device_(status.st_dev),
      inode_(status.st_ino),
      known_(true) {}

// The file at `name`, its links resolved; a script the system ran is followed to the program
// that its "#!" line names.
OwnProgram OwnProgram::fromName(std::string name, bool searchPath) {
  if (searchPath && name.find('/') == std::string::npos) name = searchedInPath(name);
  for (int depth = 0; depth <= kScriptDepth && !name.empty(); ++depth) {
    char* const resolved = ::realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return {};
    const std::string path(resolved);
    ::free(resolved);
    if (std::string next = scriptInterpreter(path); !next.empty()) {
      name = std::move(next);
      continue;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    return {path, status};
  }
  return {};
}

OwnProgram OwnProgram::atStart() {
  struct stat status {};
  if (::stat("/proc/self/exe", &status) == 0) {
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size() - 1);
    if (length > 0) return {std::string(target.data(), static_cast<std::size_t>(length)), status};
  }
  // The name the system was given, unlike argv[0], is not the caller's to choose.
  if (const unsigned long started = ::getauxval(AT_EXECFN); started != 0) {
    OwnProgram found = fromName(reinterpret_cast<const char*>(started), false);
    if (found.known_) return found;
  }
  return fromName(program_invocation_name, true);
}

bool OwnProgram::isNamedBy(const std::string& path) const {
  if (!known_) return false;
  std::string name = path;
  for (int depth = 0; depth <= kScriptDepth && !name.empty(); ++depth) {
    struct stat named {};
    if (::stat(name.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_) {
      return true;
    }
    name = scriptInterpreter(name);
  }
  return false;
}

}  // namespace grelmota
