#include "windows_folder.h"

#include <sddl.h>

#include <array>
#include <cstdio>

#include "windows_keyboard.h"

namespace grelmota {
namespace {

// How long one wait for the holder lasts before the run looks at the keyboard again; a break
// ends it at once.
constexpr DWORD kAwaitMs = 50;

// Every user may wait for and take the reservation, so that runs of two users in a shared
// folder exclude each other too; only its creator may change who may.
constexpr const wchar_t* kEveryoneMaySynchronize = L"D:(A;;0x00100001;;;WD)";

HANDLE openReservation(const std::wstring& name) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kEveryoneMaySynchronize, SDDL_REVISION_1, &descriptor, nullptr)) {
    attributes.lpSecurityDescriptor = descriptor;
  }
  const HANDLE mutex =
      ::CreateMutexExW(&attributes, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  if (descriptor != nullptr) ::LocalFree(descriptor);
  return mutex;
}

}  // namespace

std::wstring reservationName(HANDLE folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder, &info)) return {};
  std::array<wchar_t, 80> name{};
  // Global, so that runs in other sessions on the same folder (a service, a second login)
  // take part as well.
  std::swprintf(name.data(), name.size(), L"Global\\grelmota-folder-%08lx-%08lx%08lx",
                info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
  return name.data();
}

WindowsFolderReservation::~WindowsFolderReservation() {
  release();
  if (mutex_ != nullptr) ::CloseHandle(mutex_);
}

Reservation WindowsFolderReservation::reserve() {
  if (owned_) return Reservation::reserved;
  if (mutex_ == nullptr) {
    const HANDLE folder = ::CreateFileW(
        L".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return Reservation::unavailable;
    const std::wstring name = reservationName(folder);
    ::CloseHandle(folder);
    if (name.empty()) return Reservation::unavailable;
    mutex_ = openReservation(name);
    // Where the global one cannot be had (another user's that this user may not take part in,
    // a session without the global namespace), runs of this session still take turns.
    constexpr std::wstring_view global = L"Global\\";
    if (mutex_ == nullptr) mutex_ = openReservation(L"Local\\" + name.substr(global.size()));
    if (mutex_ == nullptr) return Reservation::unavailable;
  }
  // An abandoned reservation is one whose run ended without giving it back: it is free.
  const DWORD taken = ::WaitForSingleObject(mutex_, 0);
  if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) {
    owned_ = true;
    return Reservation::reserved;
  }
  return taken == WAIT_TIMEOUT ? Reservation::busy : Reservation::unavailable;
}

void WindowsFolderReservation::awaitRelease() {
  if (mutex_ == nullptr || owned_) return;
  const std::array<HANDLE, 2> waited = {mutex_, WindowsKeyboard::breakEvent()};
  const DWORD count = waited[1] != nullptr ? 2 : 1;
  const DWORD woken = ::WaitForMultipleObjects(count, waited.data(), FALSE, kAwaitMs);
  // Taken while waiting: the next reserve finds it held by this run.
  if (woken == WAIT_OBJECT_0 || woken == WAIT_ABANDONED_0) owned_ = true;
}

void WindowsFolderReservation::release() {
  if (!owned_) return;
  ::ReleaseMutex(mutex_);
  owned_ = false;
}

}  // namespace grelmota
