// Owning file descriptor and the small I/O helpers built on it (POSIX).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace grelmota::command::posix {

// Retries a system call that was interrupted by a signal.
template <typename Call>
auto retryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // Paths that care about the result call close() first; this is the cleanup of
  // paths that already failed.
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

  // Closes and reports whether the kernel accepted it. The descriptor is released
  // either way: on Linux a close() interrupted by a signal has still closed it, so
  // it is never retried.
  [[nodiscard]] bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  void reset() noexcept {
    if (fd_ >= 0) static_cast<void>(::close(std::exchange(fd_, -1)));
  }
  int fd_ = -1;
};

// Writes all of `data`, resuming after partial writes and signals. A terminal or pipe that
// another program left non-blocking is waited for until it takes the bytes.
[[nodiscard]] inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = retryOnInterrupt([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (retryOnInterrupt([&] { return ::poll(&ready, 1, -1); }) < 0) return false;
      continue;
    }
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace grelmota::command::posix
