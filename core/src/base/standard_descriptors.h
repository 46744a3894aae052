#pragma once

#include <string>
#include <string_view>

namespace pelmar::core {

// Which of the standard descriptors were closed when the program started.
struct ClosedStandardDescriptors {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Puts /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that no
// descriptor the program opens later (a pipe, an eventfd, a file being received) is
// taken for its input or output by whatever reads or writes those. To be called first
// in main, before anything is opened. A program that cannot even open /dev/null ends
// with status 127.
ClosedStandardDescriptors open_standard_descriptors();

// What every program of the project says on standard error, after its own prefix, when
// its standard output fails for `reason` ("No space left on device (os error 28)"): one
// wording for a full disk, a file size limit and an I/O error alike.
std::string standard_output_failure(std::string_view reason);

}  // namespace pelmar::core
