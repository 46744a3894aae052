/*
 * Answers three page commands from the page's own report, the host's start-up links and the
 * client's limits, and changes none of them. Only the readiness check parses its arguments.
 */
#include "sync_commands.h"

#include <string>
#include <variant>
#include <vector>

#include "base/stderr_line.h"
#include "command_args.h"
#include "receive_links.h"
#include "settings/transfer_limits.h"

namespace pelmar::app {
namespace {

constexpr std::uint32_t kMinFrontendElements = 40;

bool is_known_screen(std::string_view screen) {
  return screen == "screen-send" || screen == "screen-receive" || screen == "screen-account";
}

}  // namespace

CommandAnswer frontend_ready(AppState&, std::string_view args_json) {
  CommandArgs args("frontend_ready", args_json);
  const std::uint32_t element_count = args.u32("elementCount");
  const std::string active_screen = args.string("activeScreen");
  const std::string theme = args.string("theme");
  // Tested once after the three reads, so a refused argument is answered before its value is used.
  if (auto failed = args.failure()) return *failed;

  // With "screen-send" and "dark", 39 elements are refused and 40 pass.
  if (element_count < kMinFrontendElements || !is_known_screen(active_screen) ||
      (theme != "dark" && theme != "light")) {
    return CommandAnswer::error("frontend readiness checks failed");
  }
  core::write_stderr_line("[pelmar] frontend ready (" + std::to_string(element_count) +
                          " elements, " + active_screen + ", " + theme + ")");
  return CommandAnswer::null();
}

CommandAnswer current_receive_links(AppState& state, std::string_view) {
  const core::Result<std::vector<std::string>> links = state.host->startup_links();
  if (!links) {
    return CommandAnswer::error("read current receive link failed: " +
                                core::user_message(links.error()));
  }
  std::string answer = "[";
  for (const std::string& text : *links) {
    // Refused links are not receive links: they are left out without a word.
    const auto parsed = parse_receive_link(text);
    const auto* link = std::get_if<ReceiveLink>(&parsed);
    if (link == nullptr) continue;
    // Anything past the opening bracket means a link was already written. Going by length rather
    // than position keeps a skipped first link from leaving a leading comma, and no valid link at
    // all gives "[]".
    if (answer.size() > 1) answer += ',';
    answer += core::write_record(*link, core::JsonStyle::Compact);
  }
  answer += ']';
  return CommandAnswer::json_text(std::move(answer));
}

// Uses the same answer writer as set_transfer_settings, so the page reads one shape from both.
CommandAnswer get_transfer_settings(AppState& state, std::string_view) {
  return CommandAnswer::json_text(core::transfer_settings_answer_text(
      core::current_transfer_settings(state.client->limits())));
}

}  // namespace pelmar::app
