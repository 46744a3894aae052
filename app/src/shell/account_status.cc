/*
 * Answers the page's questions about the sign-in, both through the same config view; one reads
 * what is held, the other first refreshes it.
 */
#include "account_status.h"

#include <variant>

#include "account_refresh.h"
#include "api/session.h"
#include "config_view.h"

namespace pelmar::app {

CommandAnswer get_config(AppState& state, std::string_view /*args_json*/) {
  return config_view_answer(*state.client);
}

CommandAnswer account_status(AppState& state, std::string_view /*args_json*/) {
  // Stays in scope until the view is built, so the refresh and the answer both fall under it.
  Refusable<AccountChangeGuard> guard = state.tasks->begin_account_change();
  if (auto* refusal = std::get_if<std::string>(&guard)) return CommandAnswer::error(*refusal);

  core::ApiClient& client = *state.client;
  if (core::is_signed_in(client)) (void)refresh_account(client);
  return config_view_answer(client);
}

}  // namespace pelmar::app
