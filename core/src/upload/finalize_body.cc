#include "upload/finalize_body.h"

#include <optional>
#include <vector>

#include "base/sha256.h"
#include "base/text.h"
#include "base/uuid.h"

namespace pelmar::core {
namespace {

// A change of this label, or of how the digest input is laid out, must change the
// version, so that sessions stored by an older program are refused at finalize.
constexpr std::string_view kDigestLabel = "pelmar-finalize-body-v2";

// Lengths in UTF-16 code units, as the page and the service count them.
constexpr std::size_t kTitleMaxLength = 200;
constexpr std::size_t kMessageMaxLength = 5000;
constexpr std::size_t kPasswordMinLength = 8;
constexpr std::size_t kPasswordMaxLength = 128;

// The trimmed text, no value when nothing is left, or the length error.
Result<std::optional<std::string>> limited_text_field(const std::optional<std::string>& value,
                                                      std::string_view field, std::size_t limit) {
  if (!value) return std::optional<std::string>();
  const std::string_view trimmed = trim_ecmascript(*value);
  if (trimmed.empty()) return std::optional<std::string>();
  if (utf16_length(trimmed) > limit) {
    return CoreError::other(std::string(field) + " must be at most " + std::to_string(limit) +
                            " characters");
  }
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace

Result<FinalizeBody> build_finalize_request(const UploadJob& job) {
  const auto title = PELMAR_TRY(limited_text_field(job.title, "title", kTitleMaxLength));
  const auto message = PELMAR_TRY(limited_text_field(job.message, "message", kMessageMaxLength));
  // The password is sent as typed: blanks around it are part of it.
  if (job.password && !job.password->empty()) {
    const std::size_t length = utf16_length(*job.password);
    if (length < kPasswordMinLength || length > kPasswordMaxLength) {
      return CoreError::other("password must be " + std::to_string(kPasswordMinLength) + "-" +
                              std::to_string(kPasswordMaxLength) + " characters");
    }
  }
  std::vector<std::string> recipients;
  for (const std::string& entry : job.recipient_emails) {
    const std::string_view trimmed = trim_ecmascript(entry);
    if (!trimmed.empty()) recipients.emplace_back(trimmed);
  }

  // A free map: its keys come out in byte order whatever the order they were set in.
  FinalizeBody body{Json::object(), {}};
  if (title) body.object["title"] = *title;
  if (message) body.object["message"] = *message;
  if (job.password && !job.password->empty()) body.object["password"] = *job.password;
  if (job.sender_email) {
    const std::string_view sender = trim_ecmascript(*job.sender_email);
    if (!sender.empty()) body.object["senderEmail"] = sender;
  }
  if (!recipients.empty()) body.object["recipientEmails"] = std::move(recipients);
  if (job.expires_in_hours) body.object["expiresInHours"] = *job.expires_in_hours;
  body.bytes = write_json(body.object, JsonStyle::Compact);
  return body;
}

Result<std::string> finalize_body_sha256(std::string_view body_bytes,
                                         std::string_view creation_request_id) {
  const auto id = parse_uuid(creation_request_id);
  if (!id) return CoreError::other("resume state has an invalid creation request id");
  Sha256 hasher;
  hasher.update(kDigestLabel);
  const std::uint8_t separator = 0;
  hasher.update(&separator, 1);
  hasher.update(id->data(), id->size());
  hasher.update(body_bytes);
  return hasher.hex_digest();
}

}  // namespace pelmar::core
