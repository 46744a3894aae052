#include <optional>
#include <string>

#include "api/download_requests.h"
#include "base/json.h"
#include "shell/command_args.h"
#include "shell/transfer_commands.h"

namespace pelmar::app {

// The service's page is answered as it was read: the record writes every member, an
// absent title or cursor as null and every size as a number.
CommandAnswer list_incoming(AppState& state, std::string_view args_json) {
  CommandArgs args("list_incoming", args_json);
  const std::optional<std::string> cursor = args.optional_string("cursor");
  if (auto failed = args.failure()) return *failed;
  auto page = core::list_incoming_page(*state.client, nullptr, cursor);
  if (!page) return CommandAnswer::error(core::user_message(page.error()));
  return CommandAnswer::json_text(core::write_record(*page, core::JsonStyle::Compact));
}

}  // namespace pelmar::app
