#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/answer_secrets.h"
#include "base/json.h"

namespace pelmar::core {

// The service's answers on the upload plane. Sizes and counts come as numbers or as
// decimal strings (LenientU64); part numbers only as JSON integers.

// Headers a storage PUT must carry; of a name given twice the last value wins.
using RequiredHeaders = std::map<std::string, std::string>;

// One part the object store holds; also sent back, in the completion request.
struct PartEtag {
  std::uint32_t part_number = 0;
  std::string etag;
  std::optional<std::string> checksum_crc32{};  // Base64 CRC-32 of the part

  friend bool operator==(const PartEtag&, const PartEtag&) = default;
};

constexpr auto json_schema(JsonTag<PartEtag>) {
  return json_record("struct PartEtag", json_required("partNumber", &PartEtag::part_number),
                     json_required("etag", &PartEtag::etag),
                     json_optional("checksumCrc32", &PartEtag::checksum_crc32, JsonAbsent::Omit)
                         .aliases("checksumCRC32"));
}

// The fields of an upload plan. The service may put each of them at the top level of
// its answer or inside either envelope; which one counts is decided when the plan is
// validated, so every field here is optional and read as it came.
struct UploadPlanFields {
  std::optional<std::string> upload_id;
  std::optional<std::string> provider;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint64_t> part_size;
  std::optional<std::uint64_t> part_count;
  std::optional<std::string> upload_url;
  std::optional<std::vector<PartEtag>> completed_parts;
  std::optional<std::vector<std::uint32_t>> completed_part_numbers;
  std::optional<std::uint64_t> max_part_batch_size;
  std::optional<std::string> content_type;
  std::optional<std::string> checksum_crc32;  // Base64 CRC-32 of the whole object
  std::optional<std::string> checksum_algorithm;
  std::optional<RequiredHeaders> required_headers;

  friend bool operator==(const UploadPlanFields&, const UploadPlanFields&) = default;
};

// The envelope under "upload" and under "directUpload": the plan fields alone; a
// status or a nested envelope inside it is skipped.
struct DirectUploadRaw : UploadPlanFields {
  friend bool operator==(const DirectUploadRaw&, const DirectUploadRaw&) = default;
};

// The answer to upload init and upload status, before validation.
struct UploadInitRaw : UploadPlanFields {
  std::optional<std::string> status;
  std::optional<DirectUploadRaw> upload;
  std::optional<DirectUploadRaw> direct_upload;

  friend bool operator==(const UploadInitRaw&, const UploadInitRaw&) = default;
};

namespace upload_records_detail {

// A plan field declared for record T, which holds the fields through its base.
template <class T, class Codec = void, class V>
constexpr auto plan_field(std::string_view key, std::optional<V> UploadPlanFields::*member) {
  return json_optional<Codec>(key, static_cast<std::optional<V> T::*>(member), JsonAbsent::Omit);
}

template <class T>
constexpr auto upload_id_field() {
  return plan_field<T>("uploadId", &UploadPlanFields::upload_id).aliases("id");
}

// Every plan field after uploadId, in declared order.
template <class T>
constexpr auto plan_fields_after_id() {
  return std::make_tuple(
      plan_field<T>("provider", &UploadPlanFields::provider),
      plan_field<T>("mode", &UploadPlanFields::mode),
      plan_field<T, LenientU64>("fileSize", &UploadPlanFields::file_size),
      plan_field<T, LenientU64>("partSize", &UploadPlanFields::part_size),
      plan_field<T, LenientU64>("partCount", &UploadPlanFields::part_count),
      plan_field<T>("uploadUrl", &UploadPlanFields::upload_url),
      plan_field<T>("completedParts", &UploadPlanFields::completed_parts),
      plan_field<T>("completedPartNumbers", &UploadPlanFields::completed_part_numbers),
      plan_field<T, LenientU64>("maxPartBatchSize", &UploadPlanFields::max_part_batch_size),
      plan_field<T>("contentType", &UploadPlanFields::content_type),
      plan_field<T>("checksumCrc32", &UploadPlanFields::checksum_crc32).aliases("checksumCRC32"),
      plan_field<T>("checksumAlgorithm", &UploadPlanFields::checksum_algorithm),
      plan_field<T>("requiredHeaders", &UploadPlanFields::required_headers));
}

}  // namespace upload_records_detail

constexpr auto json_schema(JsonTag<DirectUploadRaw>) {
  using namespace upload_records_detail;
  return std::apply(
      [](auto... rest) {
        return json_record("struct DirectUploadRaw", upload_id_field<DirectUploadRaw>(), rest...);
      },
      plan_fields_after_id<DirectUploadRaw>());
}

constexpr auto json_schema(JsonTag<UploadInitRaw>) {
  using namespace upload_records_detail;
  return std::apply(
      [](auto... rest) {
        return json_record(
            "struct UploadInitRaw", upload_id_field<UploadInitRaw>(),
            json_optional("status", &UploadInitRaw::status, JsonAbsent::Omit),
            json_optional("upload", &UploadInitRaw::upload, JsonAbsent::Omit),
            json_optional("directUpload", &UploadInitRaw::direct_upload, JsonAbsent::Omit),
            rest...);
      },
      plan_fields_after_id<UploadInitRaw>());
}

// A plan carries presigned URLs.
template <>
inline constexpr bool kAnswerCarriesSecrets<UploadInitRaw> = true;

// One presigned part URL of a sign-parts answer.
struct SignedPartUrl {
  std::uint32_t part_number = 0;
  std::string url;
  std::optional<std::uint64_t> content_length{};  // the length the URL was signed for
  std::optional<std::string> checksum_crc32{};    // the Base64 CRC-32 the URL binds
  RequiredHeaders required_headers{};             // empty when absent; null is refused

  friend bool operator==(const SignedPartUrl&, const SignedPartUrl&) = default;
};

constexpr auto json_schema(JsonTag<SignedPartUrl>) {
  return json_record(
      "struct SignedPartUrl", json_required("partNumber", &SignedPartUrl::part_number),
      json_required("url", &SignedPartUrl::url),
      json_optional<LenientU64>("contentLength", &SignedPartUrl::content_length, JsonAbsent::Omit),
      json_optional("checksumCrc32", &SignedPartUrl::checksum_crc32, JsonAbsent::Omit)
          .aliases("checksumCRC32"),
      json_defaulted("requiredHeaders", &SignedPartUrl::required_headers));
}

struct SignPartsResp {
  std::vector<SignedPartUrl> urls;
  std::optional<std::uint64_t> expires_in_seconds{};

  friend bool operator==(const SignPartsResp&, const SignPartsResp&) = default;
};

constexpr auto json_schema(JsonTag<SignPartsResp>) {
  return json_record("struct SignPartsResp", json_required("urls", &SignPartsResp::urls),
                     json_optional<LenientU64>(
                         "expiresInSeconds", &SignPartsResp::expires_in_seconds, JsonAbsent::Omit));
}

template <>
inline constexpr bool kAnswerCarriesSecrets<SignPartsResp> = true;

// The identifier under which the service registered a file.
struct RegisterFileResp {
  std::string file_id;

  friend bool operator==(const RegisterFileResp&, const RegisterFileResp&) = default;
};

constexpr auto json_schema(JsonTag<RegisterFileResp>) {
  return json_record("struct RegisterFileResp",
                     json_required("fileId", &RegisterFileResp::file_id).aliases("id"));
}

struct CreateTransferResp {
  std::string transfer_id;
  std::string sender_token;  // authorises the transfer's upload-plane requests
  std::string slug;

  friend bool operator==(const CreateTransferResp&, const CreateTransferResp&) = default;
};

constexpr auto json_schema(JsonTag<CreateTransferResp>) {
  return json_record("struct CreateTransferResp",
                     json_required("transferId", &CreateTransferResp::transfer_id),
                     json_required("senderToken", &CreateTransferResp::sender_token),
                     json_required("slug", &CreateTransferResp::slug));
}

template <>
inline constexpr bool kAnswerCarriesSecrets<CreateTransferResp> = true;

// The link of the finished transfer.
struct FinalizeResp {
  std::string url;

  friend bool operator==(const FinalizeResp&, const FinalizeResp&) = default;
};

constexpr auto json_schema(JsonTag<FinalizeResp>) {
  return json_record("struct FinalizeResp", json_required("url", &FinalizeResp::url));
}

}  // namespace pelmar::core
