#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/shell/shell_rig_support.h"
#include "base/clock.h"
#include "shell/app_state.h"
#include "support/devservice_admin.h"
#include "support/memory_credential_store.h"

namespace pelmar::app::testing {

// Virtual time whose sleeps also run a hook, on the sleeping thread. A fake transfer
// notices its cancel flag there, so waiting for it needs no second thread.
class HookedClock final : public core::Clock {
 public:
  core::MonoTime now() const override { return time_.now(); }
  core::WallTime wall_now() const override { return time_.wall_now(); }
  void sleep_for(core::Duration d) const override;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, core::Duration d,
                const std::function<bool()>& ready) const override {
    return time_.wait_for(cv, lock, d, ready);
  }

  void set_sleep_hook(std::function<void()> hook) { hook_ = std::move(hook); }
  void advance(core::Duration d) { time_.advance(d); }

 private:
  core::ManualClock time_;
  std::function<void()> hook_;
};

// A registered transfer task that only stops when told to: at each sleep of the clock
// it leaves the registry once its flag is set, unless it was made stubborn.
class FakeTask {
 public:
  enum class Stops { WhenCancelled, Never };

  FakeTask(TaskRegistry& tasks, HookedClock& clock, Stops stops);
  ~FakeTask() { clock_.set_sleep_hook(nullptr); }
  FakeTask(const FakeTask&) = delete;
  FakeTask& operator=(const FakeTask&) = delete;

  bool cancelled() const { return cancel_->is_cancelled(); }
  bool registered() const { return registration_.has_value(); }

 private:
  HookedClock& clock_;
  core::CancelFlagPtr cancel_ = core::make_cancel_flag();
  std::optional<TaskRegistration> registration_;
};

// The account commands' rig: a shell over a development service with one account, on
// virtual time, with a credential store in memory.
class AccountCommandsTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kEmail = "ada@example.com";
  static constexpr std::string_view kPassword = "correct horse";

  void SetUp() override;

  ShellRig& rig() { return *rig_; }
  AppState& state() { return rig_->state(); }
  core::ApiClient& client() { return *state().client; }
  HookedClock& clock() { return *clock_; }
  core::testing::MemoryCredentialStore& credentials() { return rig_->credentials(); }
  const std::filesystem::path& config_dir() const { return rig_->config_dir(); }
  std::filesystem::path auth_file() const { return config_dir() / "auth.json"; }
  std::string server() const { return rig_->server_url(); }
  const core::testing::DevServiceAdmin& admin() const { return rig_->admin(); }
  // The desktop item of the refresh token, if the store holds one.
  std::optional<std::string> stored_refresh_token();
  std::optional<std::string> held_refresh_token();

  // Signs in through the login command, then forgets the requests so far.
  void sign_in();

 private:
  std::shared_ptr<HookedClock> clock_ = std::make_shared<HookedClock>();
  std::unique_ptr<ShellRig> rig_;
};

}  // namespace pelmar::app::testing
