/*
 * Turns a desktop report of opened links into page events. The whole report is checked first, then
 * each text goes through parse_receive_link, and those that yield a ReceiveLink are emitted as
 * compact JSON.
 */
#include "opened_links.h"

#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "receive_links.h"

namespace pelmar::app {
namespace {

// The report's links, or nothing when it is not a JSON array of URL strings.
std::optional<std::vector<std::string>> reported_links(std::string_view payload_json) {
  const core::Result<core::Json> payload = core::parse_json(payload_json);
  if (!payload || !payload->is_array()) return std::nullopt;
  std::vector<std::string> links;
  for (const core::Json& item : *payload) {
    if (!item.is_string()) return std::nullopt;
    std::string text = item.get<std::string>();
    // One bad entry discards the report, so no link is acted on before all have passed.
    if (!core::Url::parse(text)) return std::nullopt;
    links.push_back(std::move(text));
  }
  return links;
}

}  // namespace

void handle_opened_link(ShellHost& host, std::string_view payload_json) {
  const auto links = reported_links(payload_json);
  if (!links) return;
  for (const std::string& text : *links) {
    const auto parsed = parse_receive_link(text);
    const auto* link = std::get_if<ReceiveLink>(&parsed);
    // Here the variant holds a refusal text; later links still get their turn.
    if (link == nullptr) continue;
    host.present_main_window();
    host.emit_event(kDeepLinkEventName, core::write_record(*link, core::JsonStyle::Compact));
  }
}

}  // namespace pelmar::app
