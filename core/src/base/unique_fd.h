#pragma once

namespace pelmar::core {

// Sole owner of a file descriptor: closes it on destruction. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release();
  // Closes the held descriptor (ignoring close's result) and takes `fd`.
  void reset(int fd = -1);
  // Closes now for callers that must know whether the close itself failed (a file
  // system may report a deferred write error only here). Answers 0 or the errno.
  // The descriptor is gone either way: a failed close is never retried on Linux.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace pelmar::core
