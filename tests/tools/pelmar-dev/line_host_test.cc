// serve's host without a process: what becomes of a command that asks for the exit.
#include "line_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/unique_fd.h"
#include "shell/command_answer.h"

namespace pelmar::dev {
namespace {

// The restart after an update is asked for by the install, which answers afterwards: the
// exit it asked for leaves the answer to it, as the real one, not "cancelled", and ends
// serve with the status asked for.
TEST(LineHostTest, ACommandThatAsksForTheExitGetsItsRealAnswerFirst) {
  int output[2];
  int input[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const core::UniqueFd output_read(output[0]);
  const core::UniqueFd output_write(output[1]);
  const core::UniqueFd input_read(input[0]);
  const core::UniqueFd input_write(input[1]);
  LineHost host({}, output_write.get(), output_write.get(), input_read.get());
  OutputWriter& writer = host.output();
  ASSERT_TRUE(writer.start());

  const std::uint64_t install = writer.owe_answer("7");
  host.request_exit(app::kRestartExitCode);
  EXPECT_TRUE(writer.exit_requested());
  writer.post_owed_answer(install, app::CommandAnswer::null());
  writer.drain();

  const std::string want = "{\"id\":7,\"ok\":null}\n";
  std::string got(want.size() + 1, '\0');
  got.resize(static_cast<std::size_t>(read(output_read.get(), got.data(), got.size())));
  EXPECT_EQ(got, want);
  EXPECT_EQ(writer.exit_code(), app::kRestartExitCode);
}

}  // namespace
}  // namespace pelmar::dev
