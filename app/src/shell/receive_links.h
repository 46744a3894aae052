#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_record.h"

namespace pelmar::app {

// A link of the program's own scheme that asks it to receive a transfer:
// pelmar://receive?link=...&token=...
struct ReceiveLink {
  std::string link;                  // never blank; kept as decoded, untrimmed
  std::optional<std::string> token;  // absent when the query has none or an empty one

  friend bool operator==(const ReceiveLink&, const ReceiveLink&) = default;
};

inline constexpr std::size_t kMaxReceiveLinkBytes = 16'384;
inline constexpr std::size_t kMaxReceiveTokenBytes = 2'048;

// The receive link in `text`, or the text of the first rule it breaks: "deep link is
// too large", "invalid pelmar app link", "unsupported pelmar app link", "missing
// transfer link" or "receive token is too large".
std::variant<ReceiveLink, std::string> parse_receive_link(std::string_view text);

// The form the page reads, written compact: {"link":...,"token":...}, the token null
// when absent.
constexpr auto json_schema(core::JsonTag<ReceiveLink>) {
  return core::json_record("struct ReceiveLink", core::json_required("link", &ReceiveLink::link),
                           core::json_optional("token", &ReceiveLink::token,
                                               core::JsonAbsent::Null));
}

}  // namespace pelmar::app
