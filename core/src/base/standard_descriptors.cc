#include "base/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelmar::core {
namespace {

// Whether `fd` is closed; if so /dev/null takes its place (the lowest free descriptor,
// which it is, the lower ones being open already).
bool reopen_if_closed(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  // Not close-on-exec: a child inherits its standard descriptors.
  const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (opened != fd) _exit(127);
  return true;
}

}  // namespace

ClosedStandardDescriptors open_standard_descriptors() {
  ClosedStandardDescriptors closed;
  closed.input = reopen_if_closed(STDIN_FILENO);
  closed.output = reopen_if_closed(STDOUT_FILENO);
  closed.error = reopen_if_closed(STDERR_FILENO);
  return closed;
}

std::string standard_output_failure(std::string_view reason) {
  return "cannot write to standard output: " + std::string(reason);
}

}  // namespace pelmar::core
