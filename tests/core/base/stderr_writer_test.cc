#include "base/stderr_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/wait_until.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWarnings = 3000;
constexpr std::string_view kLost = "pelmar: standard error was not read for a while: ";

// The warnings a desktop tool might write, each `bytes` long.
std::vector<std::string> warnings(std::size_t bytes) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kWarnings; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "tool: warning %04zu: ", i);
    std::string line = head;
    line.resize(bytes, 'w');
    lines.push_back(std::move(line));
  }
  return lines;
}

// The lines that `reader` gives until the one that counts lost lines, or until `want`
// lines came, or 30 s.
std::vector<std::string> read_lines(int reader, std::size_t want) {
  std::vector<std::string> lines;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (lines.size() < want && (lines.empty() || !lines.back().starts_with(kLost)) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{.fd = reader, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char chunk[65536];
    const ssize_t got = read(reader, chunk, sizeof chunk);
    if (got <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  return lines;
}

// A standard error that nobody reads holds none of its writers, nor their flush: lines
// wait within the budget and, past it, are dropped and counted. Its reader, once it
// comes, takes whole lines in their order, and then the count of those lost.
TEST(StderrWriterTest, AStandardErrorThatNobodyReadsHoldsNoWriter) {
  struct Case {
    const char* name;
    std::size_t line_bytes;
    bool some_lost;
  };
  const Case cases[] = {
      {"short warnings fit the budget", 60, false},
      {"long warnings run past it", 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd reader(ends[0]);
    const UniqueFd output(ends[1]);
    const std::vector<std::string> sent = warnings(c.line_bytes);
    StderrWriter writer(output.get(), "pelmar");
    ASSERT_TRUE(writer.start());

    std::atomic<bool> returned{false};
    std::jthread writing([&] {
      for (const std::string& line : sent) writer.write_line(line);
      writer.flush();
      returned = true;
    });
    EXPECT_TRUE(testing::wait_until([&] { return returned.load(); }, 30s,
                                    "the lines and their flush to return while nobody reads"));

    const std::vector<std::string> got = read_lines(reader.get(), kWarnings);
    writing.join();
    ASSERT_FALSE(got.empty());
    std::size_t kept = got.size();
    std::size_t lost = 0;
    if (got.back().starts_with(kLost)) {
      kept -= 1;
      lost = std::stoul(got.back().substr(kLost.size()));
      EXPECT_EQ(got.back(), std::string(kLost) + std::to_string(lost) + " lines lost");
    }
    EXPECT_EQ(kept + lost, kWarnings);
    EXPECT_EQ(lost > 0, c.some_lost) << lost << " lost";
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + kept),
              std::vector<std::string>(sent.begin(), sent.begin() + kept));
  }
}

}  // namespace
}  // namespace pelmar::core
