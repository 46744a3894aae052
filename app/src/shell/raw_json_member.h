#pragma once

#include <optional>
#include <string_view>

namespace pelmar::app {

// The raw text of the last member named `key` (compared after unescaping) of the JSON
// object in `object_text`, exactly as it was written there. The text must already have
// been accepted by the JSON reader as one object; like that reader, it skips a leading
// UTF-8 byte-order mark. Readers use it where a parsed value would hide what the text
// said, such as a key repeated inside a record.
std::optional<std::string_view> raw_json_member(std::string_view object_text, std::string_view key);

}  // namespace pelmar::app
