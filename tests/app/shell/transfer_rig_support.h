#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell_rig_support.h"
#include "base/json.h"
#include "shell/command_answer.h"
#include "support/temp_dir.h"

namespace pelmar::app::testing {

// The compact JSON text of a command's argument object.
std::string args_text(const core::Json& args);

// A shell over the development service with a sender and a recipient account, signed in
// as the sender, and a folder of files to send. Transfers are made through the shell's
// own start_upload, so every test sees the page's road.
class TransferCommandsTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kSender = "sender@example.com";
  static constexpr std::string_view kRecipient = "recipient@example.com";
  static constexpr std::string_view kPassword = "account password";

  // Flags for the service besides the accounts (e.g. a smaller manifest page).
  virtual std::vector<std::string> service_flags() const { return {}; }

  void SetUp() override;

  ShellRig& rig() { return *rig_; }
  AppState& state() { return rig_->state(); }
  RecordingShellHost& host() { return rig_->host(); }

  // Signs the shell out and in again as `email`.
  void switch_account(std::string_view email);
  void sign_out();

  // A file under the source folder (parents made); answers its path.
  std::string put_source(std::string_view relative, std::string_view bytes);
  // Sends `job` (the UploadJob's JSON) through start_upload and answers the terminal
  // event; the test fails when the send was refused or did not end with "done".
  core::Json send(const core::Json& job);

  // The task id a start command answered (the test fails on a refusal).
  static std::string task_id_of(const CommandAnswer& answer);
  // Every progress payload of one task, in order.
  std::vector<core::Json> progress_of(std::string_view task_id) const;

  const core::testing::DevServiceAdmin& admin() const { return rig_->admin(); }

  core::testing::TempDir sources_;

 private:
  std::unique_ptr<ShellRig> rig_;
};

}  // namespace pelmar::app::testing
