#include "shell/transfer_link_resolution.h"

#include <limits>
#include <utility>

#include "api/download_requests.h"
#include "base/json.h"
#include "base/text.h"
#include "shell/command_args.h"
#include "shell/transfer_commands.h"

namespace pelmar::app {
namespace {

constexpr std::string_view kSlugMarker = "/t/";
constexpr std::size_t kMinSlugLength = 6;
constexpr std::size_t kMaxSlugLength = 32;

bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_password_required(const core::CoreError& error) {
  return error.is(core::CoreError::Kind::Api) &&
         core::ascii_iequals(error.code(), "PASSWORD_REQUIRED");
}

// The listed name: a relative path counts only when it holds more than white space,
// and is then taken exactly as received.
std::string listed_name(const core::ManifestFile& file) {
  if (file.relative_path && !core::trim_unicode_whitespace(*file.relative_path).empty()) {
    return *file.relative_path;
  }
  return file.file_name;
}

ResolvedTransfer resolved_from(std::string download_id, const core::Manifest& manifest) {
  ResolvedTransfer resolved;
  resolved.download_id = std::move(download_id);
  resolved.files.reserve(manifest.files.size());
  for (const core::ManifestFile& file : manifest.files) {
    resolved.files.push_back({listed_name(file), file.size_bytes});
    // A service that lists absurd sizes must not make the total look small.
    if (__builtin_add_overflow(resolved.total_bytes, file.size_bytes, &resolved.total_bytes)) {
      resolved.total_bytes = std::numeric_limits<std::uint64_t>::max();
    }
  }
  return resolved;
}

CommandAnswer resolved_answer(const ResolvedTransfer& resolved) {
  return CommandAnswer::json_text(core::write_record(resolved, core::JsonStyle::Compact));
}

}  // namespace

std::optional<std::string> parse_transfer_slug(std::string_view link) {
  std::string_view text = core::trim_unicode_whitespace(link);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (const std::size_t marker = text.find(kSlugMarker); marker != std::string_view::npos) {
    text.remove_prefix(marker + kSlugMarker.size());
    text = text.substr(0, text.find_first_of("/?#"));
  }
  text = core::trim_unicode_whitespace(text);
  if (text.size() < kMinSlugLength || text.size() > kMaxSlugLength) return std::nullopt;
  for (const char c : text) {
    if (!is_slug_char(c)) return std::nullopt;
  }
  return std::string(text);
}

CommandAnswer resolve_transfer(AppState& state, std::string_view args_json) {
  CommandArgs args("resolve_transfer", args_json);
  const std::string link = args.string("link");
  std::optional<std::string> password = args.optional_string("password");
  std::optional<std::string> handoff_token = args.optional_string("handoffToken");
  if (auto failed = args.failure()) return *failed;

  std::optional<std::string> slug = parse_transfer_slug(link);
  if (!slug) return CommandAnswer::error(std::string(kNotATransferLink));

  core::ApiClient& client = *state.client;
  // The bearer token is sent when one can be had; the request works without it too.
  auto created = core::create_download(
      client, nullptr, {std::move(*slug), std::move(password), std::move(handoff_token)});
  // An answer with only the first manifest page is completed from the first page on;
  // a failure there is judged like a failure of the creation itself.
  if (created && created->manifest && created->manifest->next_cursor) {
    auto whole = core::fetch_manifest(client, nullptr, created->download_id, false);
    if (whole) {
      created->manifest = std::move(whole).value();
    } else {
      created = std::move(whole).error();
    }
  }
  if (!created) {
    if (is_password_required(created.error())) {
      return resolved_answer(ResolvedTransfer{true, std::nullopt, {}, 0});
    }
    return CommandAnswer::error(core::user_message(created.error()));
  }
  if (!created->manifest) {
    auto whole = core::fetch_manifest(client, nullptr, created->download_id, false);
    if (!whole) return CommandAnswer::error(core::user_message(whole.error()));
    created->manifest = std::move(whole).value();
  }
  return resolved_answer(resolved_from(created->download_id, *created->manifest));
}

}  // namespace pelmar::app
