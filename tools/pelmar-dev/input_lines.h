#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace pelmar::dev {

enum class LineRead { Line, TooLong, End, Stopped };

// The lines of serve's input, read straight from its descriptor so that a wait for the
// next one can be given up.
class InputLines {
 public:
  // Lines longer than `cap` bytes are not kept.
  InputLines(int fd, std::size_t cap) : fd_(fd), cap_(cap), buffer_(64 * 1024) {}

  // The next line without its line break. A longer line than the cap (the page's largest
  // requests, a selection of many paths, are far below the default) is consumed to its
  // end but not kept (TooLong), so one bad line costs no more memory than a good one and
  // the lines after it are served. While no byte comes, `keep_reading` runs every
  // 100 ms; once it answers false reading stops (Stopped), the rest left unread.
  LineRead next(std::string& line, const std::function<bool()>& keep_reading);

 private:
  // Refills the buffer; false at the end of the input or when reading stops.
  bool fill(const std::function<bool()>& keep_reading);

  const int fd_;
  const std::size_t cap_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  bool stopped_ = false;
};

}  // namespace pelmar::dev
