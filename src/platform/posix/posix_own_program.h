// The program's own executable, found once at start, also where /proc is not mounted, and known
// again by its device and inode under any name.
#pragma once

#include <sys/stat.h>

#include <string>

namespace grelmota {

class OwnProgram {
 public:
  // The system's link /proc/self/exe where it can be read; else the name the system was asked
  // to start (a script's "#!" line followed to the program it names), or, where the system
  // gives none, the program's argv[0], searched in PATH as the shell did when it holds no "/".
  // A relative name is taken against the current folder, which is still the one of the start.
  static OwnProgram atStart();

  // The folder of the executable, ending in "/"; empty when the program could not find itself.
  const std::string& folder() const { return folder_; }
  // Whether `path` names the executable found at start (through a link, under another name) or
  // is a script that the system would run with it.
  bool isNamedBy(const std::string& path) const;

 private:
  OwnProgram() = default;
  OwnProgram(const std::string& path, const struct stat& status);
  static OwnProgram fromName(std::string name, bool searchPath);

  std::string folder_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool known_ = false;
};

}  // namespace grelmota
