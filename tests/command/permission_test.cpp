// Failures that need missing permissions. The program runs as an unprivileged user
// (through setpriv when the tests run as root), so folder and file modes apply.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace grelmota::command::test {
namespace {

namespace fs = std::filesystem;

const char* const kSetpriv = "/usr/bin/setpriv";
const std::string kCannotCreate = "Zieldatei kann nicht erstellt werden - ro\\dst.htm\r\n";

struct PermissionCase {
  const char* label;
  Tree tree;                            // the same before and after: nothing may change
  std::map<std::string, mode_t> modes;  // applied for the run only
  std::string command;
  std::string out;
  bool needsOtherOwner = false;  // the files must belong to a user other than the program's
};

// Runs the cases that need files of another owner (only root can make them), or the others.
void runCases(bool otherOwner) {
  const bool root = ::geteuid() == 0;
  if (otherOwner && !root) GTEST_SKIP() << "needs root: files of another user";
  if (root && ::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  const PermissionCase cases[] = {
      {"new destination in a read-only folder",
       {{"src.htm", "new"}, {"ro/", ""}},
       {{"ro", 0555}},
       "copy src.htm ro\\dst.htm",
       kCannotCreate},
      {"old destination in a read-only folder",
       {{"src.htm", "new"}, {"ro/", ""}, {"ro/dst.htm", "old"}},
       {{"ro", 0555}},
       "copy src.htm ro\\dst.htm",
       kCannotCreate},
      {"unreadable source",
       {{"secret.htm", "s"}},
       {{"secret.htm", 0}},
       "copy secret.htm dst.htm",
       "Datei kann nicht gelesen werden - secret.htm\r\n"},
      {"delete in a read-only folder",
       {{"ro/", ""}, {"ro/x", "1"}},
       {{"ro", 0555}},
       "del ro\\x",
       "Datei kann nicht geloescht werden - ro\\x\r\n"},
      // The temporary file is made, but the sticky folder forbids replacing a file
      // of another owner: the rename fails and the temporary file must go again.
      {"old destination of another owner in a sticky folder",
       {{"src.htm", "new"}, {"st/", ""}, {"st/dst.htm", "old"}},
       {{"st", 01777}},
       "copy src.htm st\\dst.htm",
       "Zieldatei kann nicht erstellt werden - st\\dst.htm\r\n",
       true},
  };
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needsOtherOwner != otherOwner) continue;
    TempDir scratch;
    const std::string work = scratch.path() + "/work";
    const std::string program = scratch.path() + "/grelmota-command";
    // The unprivileged user must reach the program and the folders.
    fs::copy_file(GRELMOTA_COMMAND_PATH, program);
    fs::permissions(program, fs::perms(0755));
    fs::permissions(scratch.path(), fs::perms(0755));
    fs::create_directory(work);
    fs::permissions(work, fs::perms(0777));
    writeTree(work, c.tree);
    for (const auto& [path, mode] : c.modes) fs::permissions(work + "/" + path, fs::perms(mode));

    std::vector<std::string> argv;
    if (root) argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {program, "/C", c.command});
    const RunResult result = run(argv, work, scratch.path());
    for (const auto& [path, mode] : c.modes) {
      fs::permissions(work + "/" + path, fs::perms(0755));
    }

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readTree(work), c.tree);
  }
}

TEST(Permissions, FailedOperationsLeaveEverythingAsItWas) {
  runCases(false);
}

TEST(PermissionsNeedingRoot, FailedOperationsOnFilesOfAnotherOwnerLeaveThemAsTheyWere) {
  runCases(true);
}

}  // namespace
}  // namespace grelmota::command::test
