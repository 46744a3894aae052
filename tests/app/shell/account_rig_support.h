#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "shell/app_state.h"
#include "support/devservice_process.h"
#include "support/memory_credential_store.h"
#include "support/temp_dir.h"

namespace pelmar::app::testing {

// Virtual time whose sleeps also run a hook, on the sleeping thread. A fake transfer
// notices its cancel flag there, so waiting for it needs no second thread.
class HookedClock final : public core::Clock {
 public:
  core::MonoTime now() const override { return time_.now(); }
  core::WallTime wall_now() const override { return time_.wall_now(); }
  void sleep_for(core::Duration d) const override;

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

// The account commands' rig: a development service with one account, and an AppState
// over a private configuration folder, virtual time and a credential store in memory.
class AccountCommandsTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kEmail = "ada@example.com";
  static constexpr std::string_view kPassword = "correct horse";

  void SetUp() override;

  AppState& state() { return state_; }
  core::ApiClient& client() { return *state_.client; }
  HookedClock& clock() { return *clock_; }
  core::testing::MemoryCredentialStore& credentials() { return *credentials_; }
  const std::filesystem::path& config_dir() const { return dir_.path(); }
  std::filesystem::path auth_file() const { return dir_ / "auth.json"; }
  std::string server() const { return service_->base_url(); }
  // The desktop item of the refresh token, if the store holds one.
  std::optional<std::string> stored_refresh_token() const;
  std::optional<std::string> held_refresh_token();

  // The admin API of the service (/__dev/); a call that does not answer 200 fails the test.
  core::Json admin_get(std::string_view path) const;
  core::Json admin_post(std::string_view path, const core::Json& body) const;
  void add_fault(const core::Json& fault) const { admin_post("/__dev/faults", fault); }
  // Forgets faults, request counts and recorded requests.
  void reset_service_log() const { admin_post("/__dev/reset", core::Json::object()); }
  // How many times "METHOD /path" was asked since the last reset.
  std::uint64_t requests(std::string_view method_and_path) const;
  // The JSON body of the last "METHOD /path".
  core::Json last_body(std::string_view method_and_path) const;

  // Signs in through the login command, then forgets the requests so far.
  void sign_in();

 private:
  core::testing::TempDir dir_;
  std::unique_ptr<core::testing::DevServiceProcess> service_;
  std::shared_ptr<HookedClock> clock_ = std::make_shared<HookedClock>();
  std::shared_ptr<core::testing::MemoryCredentialStore> credentials_ =
      std::make_shared<core::testing::MemoryCredentialStore>();
  AppState state_;
};

}  // namespace pelmar::app::testing
