#include "raw_json_member.h"

#include <cstddef>
#include <string_view>

#include "base/json.h"

namespace pelmar::app {
namespace {

// The UTF-8 byte-order mark, which the JSON reader skips at the start of a text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// The end of the string token that starts with the quotation mark at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (text[at] == '"') return string_end(text, at);
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = string_end(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return text.size();
  }
  while (at < text.size() && !is_json_space(text[at]) && text[at] != ',' && text[at] != '}') ++at;
  return at;
}

}  // namespace

// The text has been accepted by the JSON reader, so the scan needs no error handling.
std::optional<std::string_view> raw_json_member(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  const std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  std::size_t at = skip_space(text, start) + 1;  // past "{"
  while (true) {
    at = skip_space(text, at);
    if (at >= text.size() || text[at] != '"') return found;
    const std::size_t name_end = string_end(text, at);
    const std::string_view name_token = text.substr(at, name_end - at);
    bool same = false;
    if (name_token.find('\\') == std::string_view::npos) {
      same = name_token.substr(1, name_token.size() - 2) == key;
    } else if (auto name = core::parse_json(name_token); name && name->is_string()) {
      same = name->get_ref<const std::string&>() == key;
    }
    const std::size_t value_start = skip_space(text, skip_space(text, name_end) + 1);  // past ":"
    const std::size_t end = value_end(text, value_start);
    if (same) found = text.substr(value_start, end - value_start);
    at = skip_space(text, end);
    if (at >= text.size() || text[at] != ',') return found;
    ++at;
  }
}

}  // namespace pelmar::app
