// The Windows layer: the system's error codes as the program's conditions.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/windows/windows_files.h"

namespace grelmota {
namespace {

using Op = WindowsFileOperation;

TEST(WindowsErrors, EveryCodeOfTheTable) {
  struct Case {
    DWORD code;
    Op operation;
    FileCondition condition;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, Op::open, FileCondition::fileNotFound},
      {ERROR_PATH_NOT_FOUND, Op::create, FileCondition::pathNotFound},
      {ERROR_TOO_MANY_OPEN_FILES, Op::open, FileCondition::noFreeHandle},
      {ERROR_ACCESS_DENIED, Op::remove, FileCondition::accessDenied},
      {ERROR_INVALID_DRIVE, Op::open, FileCondition::driveAbsent},
      {ERROR_WRITE_PROTECT, Op::write, FileCondition::writeProtected},
      {ERROR_NOT_READY, Op::read, FileCondition::notReady},
      {ERROR_CRC, Op::read, FileCondition::mediumUnreadable},
      {ERROR_WRITE_FAULT, Op::write, FileCondition::writeFault},
      {ERROR_GEN_FAILURE, Op::read, FileCondition::hardwareError},
      {ERROR_SHARING_VIOLATION, Op::open, FileCondition::sharingViolation},
      {ERROR_LOCK_VIOLATION, Op::read, FileCondition::sharingViolation},
      {ERROR_CANNOT_MAKE, Op::create, FileCondition::noDirectoryEntry},
      {ERROR_HANDLE_DISK_FULL, Op::create, FileCondition::noDirectoryEntry},
      {ERROR_DISK_FULL, Op::create, FileCondition::noDirectoryEntry},
      {ERROR_HANDLE_DISK_FULL, Op::write, FileCondition::fewerBytesWritten},
      {ERROR_DISK_FULL, Op::close, FileCondition::fewerBytesWritten},
      {ERROR_NOT_ENOUGH_MEMORY, Op::open, FileCondition::outOfMemory},
      {ERROR_OUTOFMEMORY, Op::read, FileCondition::outOfMemory},
      {ERROR_INVALID_NAME, Op::open, FileCondition::accessDenied},
      {ERROR_SUCCESS, Op::open, FileCondition::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyWindowsError(c.code, c.operation), c.condition) << c.code;
  }
}

}  // namespace
}  // namespace grelmota
