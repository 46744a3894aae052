#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmar::app {

// Passes a child's standard error on as whole lines of this program's own
// (core::write_stderr_line), each named after the child ("zenity: <line>"), so that what
// it writes never lands inside a line of the program's. A line goes on as text: its
// control characters (but tab), bytes that are not UTF-8 and backslashes are shown as
// "\xNN" (core::escape_unprintable), so a child's bytes never move a terminal's cursor
// or break a log's line. A line longer than kLongestLine bytes goes on in pieces, each
// cut between two characters: a child that writes without line breaks never makes this
// hold more than that.
class ChildErrorLines {
 public:
  static constexpr std::size_t kLongestLine = 4096;

  // `program` as it was started; its base name names the lines.
  explicit ChildErrorLines(std::string_view program);

  // Bytes as the child wrote them.
  void take(std::string_view bytes);
  // The child's standard error has ended: passes on a last line without a line break.
  void finish();

 private:
  void pass_on(std::string_view line) const;

  std::string prefix_;
  std::string pending_;  // a line begun, kLongestLine bytes at most
};

}  // namespace pelmar::app
