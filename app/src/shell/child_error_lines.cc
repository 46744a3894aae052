#include "shell/child_error_lines.h"

#include "base/stderr_line.h"
#include "base/text.h"

namespace pelmar::app {

ChildErrorLines::ChildErrorLines(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  prefix_ = std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
  prefix_ += ": ";
}

void ChildErrorLines::take(std::string_view bytes) {
  while (!bytes.empty()) {
    // A full piece waits for the byte after it: a line break there ends its line.
    if (pending_.size() == kLongestLine) {
      if (bytes.front() == '\n') {
        pass_on(pending_);
        pending_.clear();
        bytes.remove_prefix(1);
        continue;
      }
      // Cut between characters: the start of one that the piece cuts off goes on in the next.
      const std::size_t whole = core::utf8_complete_length(pending_);
      pass_on(std::string_view(pending_).substr(0, whole));
      pending_.erase(0, whole);
      continue;
    }
    const std::string_view part = bytes.substr(0, kLongestLine - pending_.size());
    const std::size_t end = part.find('\n');
    if (end == std::string_view::npos) {
      pending_.append(part);
      bytes.remove_prefix(part.size());
      continue;
    }
    pending_.append(part.substr(0, end));
    pass_on(pending_);
    pending_.clear();
    bytes.remove_prefix(end + 1);
  }
}

void ChildErrorLines::finish() {
  if (!pending_.empty()) pass_on(pending_);
  pending_.clear();
}

void ChildErrorLines::pass_on(std::string_view line) const {
  std::string named = prefix_;
  named.append(core::escape_unprintable(line));
  core::write_stderr_line(named);
}

}  // namespace pelmar::app
