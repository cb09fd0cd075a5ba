// The folder reservation on Windows: a named mutex whose name is the current folder's
// identity (its volume's serial number and its index there), so that every name of the folder
// leads to the one reservation. The system gives a mutex up when its owner ends, however it
// ends; a command's child never owns it.
#pragma once

#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace grelmota {

// The mutex's name for the folder open at `folder`; empty when the folder has no identity.
std::wstring reservationName(HANDLE folder);

class WindowsFolderReservation final : public FolderReservation {
 public:
  WindowsFolderReservation() = default;
  WindowsFolderReservation(const WindowsFolderReservation&) = delete;
  WindowsFolderReservation& operator=(const WindowsFolderReservation&) = delete;
  ~WindowsFolderReservation() override;

  Reservation reserve() override;
  void awaitRelease() override;
  void release() override;

 private:
  HANDLE mutex_ = nullptr;
  bool owned_ = false;
};

}  // namespace grelmota
