#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace pelmar::core {

// What the page asks to send: the selected paths and the transfer's options. The shell
// reads it and hands it to the upload run unchanged; the options are checked only when
// the finalize request is built.
struct UploadJob {
  std::vector<std::string> paths{};
  std::optional<std::string> title{};
  std::optional<std::string> message{};
  std::optional<std::string> password{};
  std::optional<std::string> sender_email{};
  std::vector<std::string> recipient_emails{};
  std::optional<std::uint32_t> expires_in_hours{};
};

// Absent lists are empty and a null list is refused; absent and null options are both
// "no value". The array form may stop early; the fields it leaves out count as absent.
constexpr auto json_schema(JsonTag<UploadJob>) {
  return json_record(
             "struct UploadJob", json_defaulted("paths", &UploadJob::paths),
             json_optional("title", &UploadJob::title, JsonAbsent::Null),
             json_optional("message", &UploadJob::message, JsonAbsent::Null),
             json_optional("password", &UploadJob::password, JsonAbsent::Null),
             json_optional("senderEmail", &UploadJob::sender_email, JsonAbsent::Null),
             json_defaulted("recipientEmails", &UploadJob::recipient_emails),
             json_optional("expiresInHours", &UploadJob::expires_in_hours, JsonAbsent::Null))
      .with_min_array_length(0);
}

}  // namespace pelmar::core
