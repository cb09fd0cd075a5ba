#include "file_opening.h"

namespace grelmota {
namespace {

// Access denied, a write-protected disk and another process's lock refuse the access asked
// for, not the file: the next weaker access may still be granted.
bool refusesAccess(FileCondition condition) {
  return condition == FileCondition::accessDenied || condition == FileCondition::writeProtected ||
         condition == FileCondition::sharingViolation;
}

FileResult<std::unique_ptr<File>> openWithFallback(RunServices& services, std::string_view name) {
  FileResult<std::unique_ptr<File>> result;
  for (const FileAccess access :
       {FileAccess::readWrite, FileAccess::writeOnly, FileAccess::readOnly}) {
    services.checkKeyboard();
    result = services.files().open(name, access);
    if (!refusesAccess(result.condition)) break;
  }
  return result;
}

}  // namespace

std::unique_ptr<File> openOrCreateFile(RunServices& services, std::string_view name,
                                       StopPlace openPlace, StopPlace createPlace) {
  auto opened = openWithFallback(services, name);
  if (opened.condition == FileCondition::fileNotFound) {
    services.checkKeyboard();
    const FileCondition created = services.files().createEmpty(name);
    if (created != FileCondition::none) services.failFile(created, createPlace);
    opened = openWithFallback(services, name);
  }
  if (!opened.ok()) services.failFile(opened.condition, openPlace);
  return std::move(opened.value);
}

}  // namespace grelmota
