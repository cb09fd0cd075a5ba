#include "file_lookup.h"

#include <cstddef>
#include <vector>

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

// Where a folder cannot be listed (no right to read it, or a system that refuses the call), a
// name of up to this many letters is still found by trying its case variants one by one: at
// most 4,096 looks, enough for every name of the 8.3 form.
constexpr std::size_t kMostLettersTried = 12;

// The first case variant of `name` in byte order that exists in `folder`. Capitals sort before
// small letters, so counting in binary over the letters, a capital for 0, goes in byte order.
std::optional<std::string> findVariantByName(const std::string& folder, std::string_view name) {
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters.push_back(i);
  }
  if (letters.size() > kMostLettersTried) return std::nullopt;
  std::string variant(name);
  for (std::size_t count = 0; count < (std::size_t{1} << letters.size()); ++count) {
    for (std::size_t j = 0; j < letters.size(); ++j) {
      const bool small = (count >> (letters.size() - 1 - j) & 1) != 0;
      char& c = variant[letters[j]];
      const char capital = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
      c = small ? static_cast<char>(capital - 'A' + 'a') : capital;
    }
    if (os::entryExists(joinPath(folder, variant))) return variant;
  }
  return std::nullopt;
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
  if (!listed) return findVariantByName(folder, name);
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
    // A path of one name was looked up exactly above.
    if (candidate != exact && os::entryExists(candidate)) {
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
