/*
 * Drives the shell's commands against a development service for the transfer tests. SetUp
 * registers both accounts, starts the rig and signs in as the sender; a test then writes files
 * with put_source, uploads them with send, and can sign out or switch account to look from the
 * other side. The helpers that reach the shell go through the rig, so they need SetUp to have
 * succeeded.
 */
#include "app/shell/transfer_rig_support.h"

#include "api/session.h"
#include "shell/transfer_commands.h"

namespace pelmar::app::testing {

std::string args_text(const core::Json& args) {
  return core::write_json(args, core::JsonStyle::Compact);
}

void TransferCommandsTest::SetUp() {
  ShellRigOptions options;
  for (std::string_view email : {kSender, kRecipient}) {
    options.service_args.push_back("--account");
    options.service_args.push_back(std::string(email) + ":" + std::string(kPassword));
  }
  // SetUp runs after construction, so this virtual call reaches a derived fixture's override; from
  // a constructor it would not.
  for (std::string& flag : service_flags()) options.service_args.push_back(std::move(flag));
  rig_ = ShellRig::start(std::move(options));
  ASSERT_NE(rig_, nullptr);
  const core::Status signed_in = rig_->sign_in(kSender, kPassword);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().debug();
}

void TransferCommandsTest::sign_out() { core::clear_session(*state().client); }

void TransferCommandsTest::switch_account(std::string_view email) {
  sign_out();
  const core::Status signed_in = rig_->sign_in(email, kPassword);
  // A fatal check returns from this helper alone; the calling test runs on.
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().debug();
}

std::string TransferCommandsTest::put_source(std::string_view relative, std::string_view bytes) {
  const std::filesystem::path path = sources_ / relative;
  std::filesystem::create_directories(path.parent_path());
  core::testing::put_file(path, bytes, 0644);
  return path.string();
}

// start_upload answers with a task id, not the outcome, so the result is taken from the terminal
// event. A refusal or a missing event gives JSON null, which callers catch with is_object(); an
// event with a phase other than done fails the test but is still returned.
core::Json TransferCommandsTest::send(const core::Json& job) {
  const CommandAnswer answer = start_upload(state(), args_text({{"job", job}}));
  const std::string task_id = task_id_of(answer);
  if (task_id.empty()) return nullptr;
  const auto terminal = host().wait_for_terminal(task_id);
  EXPECT_TRUE(terminal.has_value()) << "no terminal event for the send";
  if (!terminal) return nullptr;
  EXPECT_EQ((*terminal)["phase"], "done") << terminal->dump();
  return *terminal;
}

std::string TransferCommandsTest::task_id_of(const CommandAnswer& answer) {
  const core::Json parsed = json_of(answer);
  EXPECT_TRUE(parsed.is_string()) << answer.text();
  return parsed.is_string() ? parsed.get<std::string>() : std::string();
}

std::vector<core::Json> TransferCommandsTest::progress_of(std::string_view task_id) const {
  std::vector<core::Json> mine;
  for (core::Json& payload : rig_->host().progress_payloads()) {
    // A payload without a taskId reads as an empty id and so matches no real task.
    if (payload.value("taskId", "") == task_id) mine.push_back(std::move(payload));
  }
  return mine;
}

}  // namespace pelmar::app::testing
