#include "file_lookup.h"

#include "command_line.h"
#include "file_system.h"

namespace grelmota::command {
namespace {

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
  std::optional<std::string> best;
  const bool listed = os::forEachEntry(folder, [&](std::string_view candidate) {
    if (equalsIgnoringAsciiCase(candidate, name) && (!best || candidate < *best)) {
      best = std::string(candidate);
    }
  });
  if (!listed) return std::nullopt;
  return best;
}

}  // namespace

std::optional<std::string> findExisting(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string exact(path);
  if (os::entryExists(exact)) return exact;

  std::string found = path.front() == '/' ? "/" : "";
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (component.empty()) continue;  // leading, doubled or trailing slash

    std::string candidate = joinPath(found, component);
    if (os::entryExists(candidate)) {
      found = std::move(candidate);
      continue;
    }
    const std::optional<std::string> match = findFolded(found, component);
    if (!match) return std::nullopt;
    found = joinPath(found, *match);
  }
  // A trailing slash still asks for a folder.
  if (path.back() == '/' && found.back() != '/') found += '/';
  return os::entryExists(found) ? std::optional<std::string>(found) : std::nullopt;
}

}  // namespace grelmota::command
