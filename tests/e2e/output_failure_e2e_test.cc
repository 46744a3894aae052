// pelmar-dev's commands with a standard output that fails: a run that would succeed ends
// with status 1 and one line on standard error that names standard output and the error,
// since what it delivers (the share link, the events of the files received) went nowhere.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "e2e/e2e_account.h"
#include "support/devservice_process.h"
#include "support/pelmar_dev_process.h"
#include "support/temp_dir.h"

namespace pelmar::core::testing {
namespace {

namespace fs = std::filesystem;
using Clock = PelmarDevProcess::Clock;

// The file size limit of the rows past it, far above what the runs write elsewhere (their
// configuration, the received file).
constexpr std::uint64_t kFileSizeLimit = 64 * 1024;

TEST(OutputFailureE2eTest, AFailedStandardOutputEndsEachCommandWithStatusOneAndItsLine) {
  auto started = DevServiceProcess::start({"--account", std::string(kEmail) + ":" + kPassword});
  ASSERT_TRUE(started) << started.error().debug();
  const std::unique_ptr<DevServiceProcess> service = std::move(started).value();
  const TempDir dir;
  put_file(dir / "a.txt", "sent and received", 0644);
  put_file(dir / "job.json", nlohmann::json{{"paths", {(dir / "a.txt").string()}}}.dump(), 0600);
  const std::vector<std::string> send_args = {
      "send",    "--server", service->base_url(), "--config-dir", (dir / "sender").string(),
      "--email", kEmail,     "--password",        kPassword,      (dir / "job.json").string()};
  // The transfer the receiving rows take, sent with an output that works.
  std::string slug;
  {
    PelmarDevProcess sent(send_args);
    slug = sent.last_payload().value("slug", "");
    ASSERT_EQ(sent.wait(), 0);
  }
  // `>> log` past `ulimit -f`: the log already holds more than the limit.
  const fs::path log = dir / "log";
  put_file(log, std::string(kFileSizeLimit + 1, 'x'), 0600);
  const UniqueFd appended(open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(appended.valid());

  struct Output {
    std::string name;
    ChildStreams streams;
    std::string error;
  };
  const Output outputs[] = {
      {"/dev/full", {.output = OutputKind::Full}, "No space left on device (os error 28)"},
      {"a log past the file size limit",
       {.output = OutputKind::Description,
        .output_description = appended.get(),
        .file_size_limit = kFileSizeLimit},
       "File too large (os error 27)"},
  };
  int row = 0;
  for (const Output& output : outputs) {
    struct Command {
      std::string name;
      std::vector<std::string> args;
    };
    const Command commands[] = {
        {"send", send_args},
        {"receive",
         {"receive", "--server", service->base_url(), "--config-dir", (dir / "receiver").string(),
          "--dest", (dir / ("dest" + std::to_string(++row))).string(), slug}},
        {"--version", {"--version"}},
    };
    for (const Command& command : commands) {
      SCOPED_TRACE(command.name + " to " + output.name);
      ChildStreams streams = output.streams;
      streams.errors_to_test = OutputKind::Pipe;
      PelmarDevProcess run(command.args, streams);
      EXPECT_EQ(run.wait(), 1);
      EXPECT_EQ(run.next_error_line(Clock::now() + std::chrono::seconds(5)),
                "pelmar-dev: cannot write to standard output: " + output.error);
      EXPECT_EQ(run.next_error_line(Clock::now() + std::chrono::seconds(5)), std::nullopt);
    }
  }
  EXPECT_EQ(fs::file_size(log), kFileSizeLimit + 1);
}

}  // namespace
}  // namespace pelmar::core::testing
