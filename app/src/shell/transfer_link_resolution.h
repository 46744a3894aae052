#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace pelmar::app {

inline constexpr std::string_view kNotATransferLink =
    "That doesn't look like a pelmar link or slug";

// The slug of a share link or a bare slug: white space and trailing "/" removed, the
// text after the first "/t/" up to the next "/", "?" or "#" when there is one, and then
// 6 to 32 of [a-z0-9], never case-folded. Anything before "/t/" is not examined.
// Nothing when the text holds no slug (answered as kNotATransferLink).
std::optional<std::string> parse_transfer_slug(std::string_view link);

// One file of a resolved transfer as the Receive screen lists it.
struct ResolvedFile {
  std::string name;  // the relative path when it holds more than white space, else the name
  std::uint64_t size = 0;
};

constexpr auto json_schema(core::JsonTag<ResolvedFile>) {
  return core::json_record("struct ResolvedFile", core::json_required("name", &ResolvedFile::name),
                           core::json_required("size", &ResolvedFile::size));
}

// What resolve_transfer answers: the created download and its files, or (without a
// download) that the transfer needs a password.
struct ResolvedTransfer {
  bool requires_password = false;
  std::optional<std::string> download_id;
  std::vector<ResolvedFile> files;
  std::uint64_t total_bytes = 0;  // the sizes' sum, held at 2^64-1 rather than wrapped
};

constexpr auto json_schema(core::JsonTag<ResolvedTransfer>) {
  return core::json_record(
      "struct ResolvedTransfer",
      core::json_required("requiresPassword", &ResolvedTransfer::requires_password),
      core::json_optional("downloadId", &ResolvedTransfer::download_id, core::JsonAbsent::Null),
      core::json_required("files", &ResolvedTransfer::files),
      core::json_required("totalBytes", &ResolvedTransfer::total_bytes));
}

}  // namespace pelmar::app
