// A handle of the system that closes at the end of its scope.
#pragma once

#include <windows.h>

namespace grelmota {

// nullptr and INVALID_HANDLE_VALUE, which the system's calls give for none, are not closed.
struct HandleHolder {
  explicit HandleHolder(HANDLE held) : handle(held) {}
  HANDLE handle;
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;
  ~HandleHolder() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

}  // namespace grelmota
