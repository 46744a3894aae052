#include "app/shell/account_rig_support.h"

#include <variant>

#include <httplib.h>

#include "api/api_client.h"
#include "api/credential_store.h"
#include "api/stored_auth.h"
#include "base/http_client.h"
#include "shell/email_sign_in.h"

namespace pelmar::app::testing {
namespace {

core::Json answer_json(const httplib::Result& result, std::string_view path) {
  if (!result) {
    ADD_FAILURE() << path << ": no answer from the development service";
    return core::Json();
  }
  EXPECT_EQ(result->status, 200) << path << ": " << result->body;
  return core::Json::parse(result->body, nullptr, false);
}

}  // namespace

void HookedClock::sleep_for(core::Duration d) const {
  time_.sleep_for(d);
  if (hook_) hook_();
}

FakeTask::FakeTask(TaskRegistry& tasks, HookedClock& clock, Stops stops) : clock_(clock) {
  Refusable<TaskRegistration> registered = tasks.register_task("fake-task");
  if (auto* refusal = std::get_if<std::string>(&registered)) {
    ADD_FAILURE() << "register_task: " << *refusal;
    return;
  }
  registration_.emplace(std::get<TaskRegistration>(std::move(registered)));
  cancel_ = registration_->cancel();
  if (stops == Stops::WhenCancelled) {
    clock_.set_sleep_hook([this] {
      if (cancel_->is_cancelled()) registration_.reset();
    });
  }
}

void AccountCommandsTest::SetUp() {
  ASSERT_TRUE(core::http_global_init().ok());
  auto started = core::testing::DevServiceProcess::start(
      {"--account", std::string(kEmail) + ":" + std::string(kPassword)});
  ASSERT_TRUE(started.ok()) << started.error().debug();
  service_ = std::move(started).value();

  auto storage = std::make_shared<core::AuthStorage>();
  storage->config_dir = dir_.path();
  ASSERT_TRUE(core::write_config_file(dir_.path(), service_->base_url()).ok());
  auto built = core::new_api_client(
      storage, core::ApiClientEnvironment{.clock = clock_, .credentials = credentials_});
  ASSERT_TRUE(built.ok()) << built.error().debug();
  state_.client = std::move(built).value();
  state_.tasks = TaskRegistry::create();
}

std::optional<std::string> AccountCommandsTest::stored_refresh_token() const {
  return credentials_->item(core::kDesktopCredentialService, core::kRefreshTokenUser);
}

std::optional<std::string> AccountCommandsTest::held_refresh_token() {
  return client().with_session([](const core::SignInState& s) { return s.refresh_token; });
}

core::Json AccountCommandsTest::admin_get(std::string_view path) const {
  httplib::Client http("127.0.0.1", service_->port());
  return answer_json(http.Get(std::string(path)), path);
}

core::Json AccountCommandsTest::admin_post(std::string_view path, const core::Json& body) const {
  httplib::Client http("127.0.0.1", service_->port());
  return answer_json(http.Post(std::string(path), body.dump(), "application/json"), path);
}

std::uint64_t AccountCommandsTest::requests(std::string_view method_and_path) const {
  return admin_get("/__dev/stats")
      .value("requests", core::Json::object())
      .value(std::string(method_and_path), std::uint64_t{0});
}

core::Json AccountCommandsTest::last_body(std::string_view method_and_path) const {
  const core::Json last = admin_get("/__dev/stats")
                              .value("last", core::Json::object())
                              .value(std::string(method_and_path), core::Json());
  if (!last.is_object() || !last.contains("body")) return core::Json();
  const core::Json& body = last.at("body");
  return body.is_string() ? core::Json::parse(body.get<std::string>(), nullptr, false) : body;
}

void AccountCommandsTest::sign_in() {
  const CommandAnswer answer =
      login(state_, core::Json{{"email", kEmail}, {"password", kPassword}}.dump());
  ASSERT_TRUE(answer.ok()) << answer.text();
  reset_service_log();
}

}  // namespace pelmar::app::testing
