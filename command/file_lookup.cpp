#include "file_lookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "command_line.h"

namespace grelmota::command {
namespace {

bool entryExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string joinPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string joined = folder;
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// The first entry of `folder` in byte order that equals `name` when ASCII case is
// ignored.
std::optional<std::string> findFolded(const std::string& folder, std::string_view name) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> best;
  bool readFailed = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      readFailed = errno != 0;
      break;
    }
    const std::string_view candidate(entry->d_name);
    if (equalsIgnoringAsciiCase(candidate, name) && (!best || candidate < *best)) {
      best = std::string(candidate);
    }
  }
  if (::closedir(dir) != 0 || readFailed) return std::nullopt;
  return best;
}

}  // namespace

std::optional<std::string> findExisting(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string exact(path);
  if (entryExists(exact)) return exact;

  std::string found = path.front() == '/' ? "/" : "";
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (component.empty()) continue;  // leading, doubled or trailing slash

    std::string candidate = joinPath(found, component);
    if (entryExists(candidate)) {
      found = std::move(candidate);
      continue;
    }
    const std::optional<std::string> match = findFolded(found, component);
    if (!match) return std::nullopt;
    found = joinPath(found, *match);
  }
  // A trailing slash still asks for a folder.
  if (path.back() == '/' && found.back() != '/') found += '/';
  return entryExists(found) ? std::optional<std::string>(found) : std::nullopt;
}

}  // namespace grelmota::command
