#include "server_address_commands.h"

#include <utility>
#include <variant>

#include "api/server_url.h"
#include "api/service_request.h"
#include "api/session.h"
#include "api/stored_auth.h"
#include "command_args.h"
#include "config_view.h"
#include "email_sign_in.h"

namespace pelmar::app {
namespace {

constexpr std::string_view kHealthPath = "/api/desktop/v1/health";

// Makes `origin` the address in force. Only a different address drops the sign-in,
// since the tokens belong to the server that issued them; both change under one hold
// of the session lock, so no request can pair the old tokens with the new server.
void switch_server(core::ApiClient& client, std::string origin) {
  const bool signed_out = client.with_session([&](core::SignInState& session) {
    const bool changed = session.server_url != origin;
    if (changed) {
      session.access_token.reset();
      session.access_token_at.reset();
      session.refresh_token.reset();
      session.user.reset();
    }
    session.server_url = std::move(origin);
    session.server_url_error.reset();
    return changed;
  });
  // Outside the session lock, like every save of the sign-in.
  if (signed_out) core::persist_session(client);
}

}  // namespace

CommandAnswer set_server_url(AppState& state, std::string_view args_json) {
  CommandArgs args("set_server_url", args_json);
  const std::string url = args.string("url");
  if (auto failed = args.failure()) return *failed;

  core::ServerUrlResult normalized = core::normalize_server_url(url);
  if (!normalized.ok()) return CommandAnswer::error(normalized.refusal());

  Refusable<AccountChangeGuard> guard = begin_account_switch(state);
  if (auto* refusal = std::get_if<std::string>(&guard)) return CommandAnswer::error(*refusal);

  core::ApiClient& client = *state.client;
  const core::Status written =
      core::write_config_file(client.storage().config_dir, normalized.origin());
  if (!written) return CommandAnswer::error(written.error().text());

  switch_server(client, normalized.origin());
  return config_view_answer(client);
}

CommandAnswer test_server(AppState& state, std::string_view /*args_json*/) {
  const core::Result<core::Json> health = core::request_json<core::Json>(
      *state.client, nullptr, core::HttpMethod::Get, kHealthPath, std::nullopt);
  if (!health) return CommandAnswer::error(core::user_message(health.error()));
  return CommandAnswer::value(true);
}

}  // namespace pelmar::app
