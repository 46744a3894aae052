// What an output's writer takes up at once of each output, driven by hand without a thread.
#include "base/output_stream.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace pelmar::core {
namespace {

std::string line_of(std::size_t bytes, char fill) { return std::string(bytes - 1, fill) + '\n'; }

// Every take of the writer's thread, each written in full at once, until the stream holds
// nothing more.
std::vector<std::string> takes(OutputStream& stream) {
  std::vector<std::string> seen;
  const auto now = OutputStream::Clock::now();
  for (stream.advance(now); stream.writing(); stream.advance(now)) {
    seen.emplace_back(stream.rest());
    stream.took(stream.rest().size(), now);
  }
  return seen;
}

struct TakeCase {
  const char* name;
  bool answers;                      // standard output, or a standard error of its own
  std::vector<std::string> pushed;   // in order
  std::deque<std::string> in_front;  // pushed ahead of them once the first take is up
  std::vector<std::size_t> lines_per_take;
};

// Standard output takes up whole lines, as many as fit OutputStream::kTakenAtOnceBytes,
// in their order; a line longer than that goes alone. A standard error of its own takes
// a line at a time. Lines pushed in front go right after the take being written.
TEST(OutputStreamTest, TakesUpWholeLinesInTheirOrder) {
  constexpr std::size_t kAtOnce = OutputStream::kTakenAtOnceBytes;
  const std::string short_line = line_of(64, 's');
  const std::vector<TakeCase> cases = {
      {"short answers, a take's worth and one more",
       true,
       std::vector<std::string>(kAtOnce / 64 + 1, short_line),
       {},
       {kAtOnce / 64, 1}},
      {"a line longer than a take, between short ones",
       true,
       {short_line, line_of(kAtOnce + 1, 'l'), short_line},
       {},
       {1, 1, 1}},
      {"lines exactly filling a take",
       true,
       {line_of(kAtOnce / 2, 'a'), line_of(kAtOnce / 2, 'b'), short_line},
       {},
       {2, 1}},
      {"standard error of its own", false, std::vector<std::string>(3, short_line), {}, {1, 1, 1}},
      {"the last answers in front of the lines waiting",
       true,
       {line_of(kAtOnce, 'w'), line_of(kAtOnce, 'x')},
       {short_line, short_line},
       {1, 2, 1}},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(null.valid());
    OutputStream stream(null.get(), c.answers, "test");
    for (const std::string& line : c.pushed) {
      stream.push(line, c.answers ? OutputStream::Line::Answer : OutputStream::Line::Diagnostic);
    }
    if (!c.in_front.empty()) {
      stream.advance(OutputStream::Clock::now());
      stream.push_front(c.in_front);
    }
    const std::vector<std::string> seen = takes(stream);

    std::string expected_bytes;
    std::vector<std::string> order = c.pushed;
    if (!c.in_front.empty()) order.insert(order.begin() + 1, c.in_front.begin(), c.in_front.end());
    for (const std::string& line : order) expected_bytes += line;
    std::string bytes;
    std::vector<std::size_t> lines_per_take;
    for (const std::string& take : seen) {
      bytes += take;
      lines_per_take.push_back(
          static_cast<std::size_t>(std::count(take.begin(), take.end(), '\n')));
      EXPECT_EQ(take.back(), '\n') << "a take that ends inside a line";
    }
    EXPECT_EQ(bytes, expected_bytes);
    EXPECT_EQ(lines_per_take, c.lines_per_take);
    EXPECT_TRUE(stream.drained());
  }
}

// The answers left unwritten, as serve's last line counts them: those queued and those of
// the take being written that it has not written to their end, but neither events nor
// lines of standard error.
TEST(OutputStreamTest, CountsTheAnswersNotWrittenInFull) {
  using Line = OutputStream::Line;
  const std::string line = line_of(100, 'a');
  struct Case {
    const char* name;
    std::size_t written;  // of the first take
    std::size_t want;
  };
  // Four lines in the first take (an answer, an event, a line of standard error, an
  // answer), then an answer and an event queued behind it.
  const Case cases[] = {
      {"nothing written", 0, 3},
      {"the first answer but for its line break", 99, 3},
      {"the first answer in full", 100, 2},
      {"all but the last byte of the take", 399, 2},
      {"the whole take", 400, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    OutputStream stream(null.get(), /*answers=*/true, "test");
    for (const Line kind : {Line::Answer, Line::Event, Line::Diagnostic, Line::Answer}) {
      stream.push(line, kind);
    }
    const auto now = OutputStream::Clock::now();
    stream.advance(now);
    stream.push(line_of(OutputStream::kTakenAtOnceBytes, 'b'), Line::Answer);
    stream.push(line, Line::Event);
    stream.took(c.written, now);
    EXPECT_EQ(stream.unwritten_answers(), c.want);
  }
}

}  // namespace
}  // namespace pelmar::core
