/*
 * Answers S3-style uploads and downloads, plus an admin call that signs URLs for them. Upload and
 * download both start by having the signer verify the request; the grant that comes back, not the
 * path, names the object to store or open. An upload is streamed into an uncommitted blob,
 * compared with its announced length and checksums, and only then committed. A download works out
 * its range itself, lets the fault knobs distort the outcome and streams the bytes in pieces. The
 * registered handlers capture state, storage and knobs by reference, so these must outlive the
 * server.
 */
#include "storage_routes.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "byte_range.h"
#include "request_fields.h"
#include "route_helpers.h"
#include "secrets.h"
#include "time_text.h"

namespace pelmar::devservice {
namespace {

using httplib::Request;
using httplib::Response;

constexpr std::string_view kChecksumHeader = "x-amz-checksum-crc32";
constexpr std::uint32_t kMaxPartNumber = 10000;
// Caps the memory one download holds for its body: larger objects go out over several calls of the
// content provider.
constexpr std::size_t kReadPiece = 256 * 1024;

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a&<"
// becomes "a&amp;&lt;".
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The message and path may echo request text and are escaped; the code is inserted as it is, so
// pass only plain literals. Headers other than the content type are left alone, so callers can
// still add Content-Range or Connection afterwards.
void s3_error(Response& res, const Request& req, int status, std::string_view code,
              std::string_view message) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
                      "</Code><Message>" + xml_escaped(message) + "</Message><Resource>" +
                      xml_escaped(req.path) + "</Resource><RequestId>" + random_token("", 8) +
                      "</RequestId></Error>",
                  "application/xml");
}

// The view points into the request's own header storage and is valid only as long as the request.
// A header sent with an empty value is distinct from an absent one.
std::optional<std::string_view> header_of(const Request& req, std::string_view name) {
  const auto it = req.headers.find(std::string(name));
  if (it == req.headers.end()) return std::nullopt;
  return it->second;
}

// The checked presigned grant, or the request answered with 403.
std::optional<StorageGrant> grant_for(ServiceState& state, const Request& req, Response& res) {
  // Expiry is judged once, before any body is transferred, so an upload under way is not cut off
  // when its URL runs out.
  core::Result<StorageGrant> grant = state.signer().verify(
      req.method, req.path, req.params, header_of(req, kChecksumHeader), Clock::now());
  if (grant) return std::move(grant).value();
  s3_error(res, req, 403, "AccessDenied", grant.error().text());
  return std::nullopt;
}

struct PartTarget {
  std::string upload_id;
  std::uint32_t number = 0;
};

// None for a whole object; false (the request answered) when the part query is wrong.
bool read_part_target(const Request& req, Response& res, std::optional<PartTarget>& target) {
  const auto number = query_value(req, "partNumber");
  const auto upload_id = query_value(req, "uploadId");
  if (!number && !upload_id) return true;
  // A missing partNumber and one that is not a decimal both end up as no value, so the test below
  // also catches a query that has only one of the two fields.
  const auto parsed = number ? read_decimal(*number) : std::nullopt;
  // The range is tested on the wide value, before it is narrowed to 32 bits: 10000 passes, 0 and
  // 10001 are refused.
  if (!upload_id || upload_id->empty() || !parsed || *parsed < 1 || *parsed > kMaxPartNumber) {
    s3_error(res, req, 400, "InvalidArgument",
             "A part needs an uploadId and a partNumber between 1 and 10000, inclusive.");
    return false;
  }
  target = PartTarget{*upload_id, static_cast<std::uint32_t>(*parsed)};
  return true;
}

// A refusal sent before the body was read leaves the body on the connection, where the
// server would take it for the next request: the client must not reuse the connection.
void close_after_refusal(Response& res) { res.set_header("Connection", "close"); }

void put_object(ServiceState& state, ObjectStorage& storage, const Request& req, Response& res,
                const httplib::ContentReader& read_body) {
  const auto grant = grant_for(state, req, res);
  std::optional<PartTarget> part;
  // The order matters: without a grant the part query is not looked at, so the 403 already written
  // is not replaced by a 400.
  if (!grant || !read_part_target(req, res, part)) {
    close_after_refusal(res);
    return;
  }
  const auto announced = header_of(req, "Content-Length");
  const auto length = announced ? read_decimal(*announced) : std::nullopt;
  if (!length) {
    s3_error(res, req, 411, "MissingContentLength",
             "You must provide the Content-Length HTTP header.");
    close_after_refusal(res);
    return;
  }

  core::Result<ObjectStorage::Incoming> incoming = storage.receive(*length);
  if (!incoming) {
    s3_error(res, req, 500, "InternalError", incoming.error().text());
    close_after_refusal(res);
    return;
  }
  // Filled in by the callback below, whose false return stops the reading at the first failed
  // write.
  core::Status written = core::ok_status();
  const bool received = read_body([&](const char* data, std::size_t size) {
    written = incoming->write(std::string_view(data, size));
    return written.ok();
  });
  // Finishing is tried only after every write succeeded. A storage failure also makes the read
  // report false, so it is answered here as a 500 before the length check could blame the client
  // for it.
  if (written) written = incoming->finish();
  if (!written) {
    s3_error(res, req, 500, "InternalError", written.error().text());
    close_after_refusal(res);
    return;
  }
  if (!received || incoming->size() != *length) {
    s3_error(res, req, 400, "IncompleteBody",
             "You did not provide the number of bytes specified by the Content-Length HTTP "
             "header.");
    return;
  }

  // The bound checksum, and a checksum header sent without being signed, must both
  // describe the body.
  const std::string actual = core::crc32_base64(incoming->crc32());
  const auto sent_checksum = header_of(req, kChecksumHeader);
  // Either checksum may be absent, and then only the other one counts; with neither, any body of
  // the right length is accepted.
  if ((grant->checksum_crc32 && *grant->checksum_crc32 != actual) ||
      (sent_checksum && *sent_checksum != actual)) {
    s3_error(res, req, 400, "BadDigest",
             "The CRC32 you specified did not match the calculated checksum.");
    return;
  }

  // Committing consumes the incoming blob, so the checksum was computed beforehand. On the returns
  // above the blob goes out of scope uncommitted.
  const ObjectStorage::Blob blob =
      part ? storage.commit_part(std::move(*incoming), part->upload_id, part->number)
           : storage.commit_object(std::move(*incoming), grant->object_key);
  res.status = 200;
  res.set_header("ETag", blob.etag);
  res.set_header(std::string(kChecksumHeader), actual);
}

void get_object(ServiceState& state, ObjectStorage& storage, const FaultKnobs& knobs,
                const Request& req, Response& res) {
  // The server would apply a Range header by itself after the handler, unclamped and even
  // to error bodies; the storage reads it here instead.
  const_cast<Request&>(req).ranges.clear();
  const auto grant = grant_for(state, req, res);
  if (!grant) return;
  auto object = storage.open_object(grant->object_key);
  if (!object) {
    s3_error(res, req, 404, "NoSuchKey", "The specified key does not exist.");
    return;
  }
  const ServedBodyFault fault = knobs.served_body_fault(req);
  // Needs the object's size, so it can only run once the object is open.
  RangeRequest range = read_range_header(header_of(req, "Range"), object->size);
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    s3_error(res, req, 416, "InvalidRange", "The requested range is not satisfiable");
    res.set_header("Content-Range", "bytes */" + std::to_string(object->size));
    return;
  }
  // The fault drops ranges that start at or after its offset: with an offset of 1000,
  // "bytes=1000-1999" is answered 200 with the whole object, while "bytes=0-499" still gets its
  // 206.
  if (range.kind == RangeRequest::Kind::Part && fault.ignore_range_from &&
      range.first >= *fault.ignore_range_from) {
    range = RangeRequest{};
  }

  std::uint64_t first = 0;
  std::uint64_t length = object->size;
  res.status = 200;
  if (range.kind == RangeRequest::Kind::Part) {
    first = range.first;
    // Both ends are inclusive: bytes 0 to 499 are 500 bytes.
    length = range.last - range.first + 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                        std::to_string(range.last) + "/" +
                                        std::to_string(object->size));
  }
  res.set_header("ETag", object->etag);
  res.set_header("Accept-Ranges", "bytes");
  constexpr const char* kType = "application/octet-stream";
  // A body fault changes the framing too, so the client sees a cleanly ended body of
  // the wrong size rather than a broken connection.
  const std::uint64_t served = fault.body_delta < 0 && length == 0 ? 0 : length + fault.body_delta;
  if (served == 0) {
    res.set_content("", kType);
    return;
  }
  // The provider runs after this function has returned and is stored as a copyable function, so
  // the buffer and the opened object are held by shared pointers.
  auto buffer = std::make_shared<std::vector<char>>(std::min<std::uint64_t>(length, kReadPiece));
  auto source = std::make_shared<ObjectStorage::OpenObject>(std::move(*object));
  res.set_content_provider(
      served, kType,
      [source, first, length, corrupt_at = fault.corrupt_at, buffer](
          std::size_t offset, std::size_t size, httplib::DataSink& sink) {
        if (offset >= length) {  // the stray byte of a body one byte long
          constexpr char kStray = '\x5a';
          return sink.write(&kStray, 1);
        }
        // The offset counts from the start of the served body, not of the object. A short piece is
        // fine, since the server calls again with a higher offset until the announced length is
        // sent.
        const std::size_t want = std::min({size, buffer->size(), length - offset});
        const ssize_t got = source->read_at(first + offset, std::span(buffer->data(), want));
        // Neither an error nor an early end of the file can fill the announced length, so the
        // transfer is aborted.
        if (got <= 0) return false;
        const std::uint64_t start = first + offset;
        // The corrupted position is an offset in the object, so a ranged download is hit only if
        // it covers that byte. With first 1000, offset 0 and 500 bytes read, position 1200 inverts
        // the byte at index 200 of the buffer.
        if (corrupt_at && *corrupt_at >= start && *corrupt_at < start + got) {
          (*buffer)[*corrupt_at - start] = static_cast<char>(~(*buffer)[*corrupt_at - start]);
        }
        return sink.write(buffer->data(), static_cast<std::size_t>(got));
      });
}

// Admits the characters that a URL path carries without percent-encoding, plus the slash, so the
// key reads the same in the signed URL and in storage.
bool is_key_text(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~' || c == '/';
  });
}

// Absent and null both give the fallback. Negative numbers, fractions and strings are refused, and
// so is 60.0, which JSON parsing keeps as a floating-point number.
core::Result<std::int64_t> seconds_field(const nlohmann::json& body, const char* key,
                                         std::int64_t fallback) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return refusal(400, "INVALID_FIELD", std::string("invalid value for ") + key);
  }
  return it->get<std::int64_t>();
}

Answer presign(ServiceState& state, const nlohmann::json& body) {
  PresignInput input;
  input.method = PELMAR_TRY(required_text(body, "method"));
  input.object_key = PELMAR_TRY(required_text(body, "key"));
  if ((input.method != "PUT" && input.method != "GET") || !is_key_text(input.object_key)) {
    return refusal(400, "INVALID_FIELD", "method must be PUT or GET, key a plain object key");
  }
  input.checksum_crc32 = PELMAR_TRY(optional_text(body, "checksumCrc32"));
  if (const auto binding = PELMAR_TRY(optional_text(body, "checksumBinding"))) {
    input.binding = PELMAR_TRY(parse_binding(*binding));
  }
  const auto upload_id = PELMAR_TRY(optional_text(body, "uploadId"));
  const auto number = body.find("partNumber");
  // A part needs both fields or neither, and a null partNumber counts as present and is refused.
  // The upper bound is not tested here: 10001 gets signed, and the upload then refuses it.
  if (upload_id || number != body.end()) {
    if (!upload_id || number == body.end() || !number->is_number_unsigned()) {
      return refusal(400, "INVALID_FIELD", "a part needs both uploadId and partNumber");
    }
    input.extra_query = {{"partNumber", std::to_string(number->get<std::uint64_t>())},
                         {"uploadId", *upload_id}};
  }
  // Both values are copied out, so signing below runs without touching the records.
  const auto [origin, default_ttl] = state.with(
      [](Records& records) { return std::pair(records.origin, records.settings.url_ttl_seconds); });
  const std::int64_t ttl = PELMAR_TRY(seconds_field(body, "ttlSeconds", default_ttl));
  const std::int64_t ago = PELMAR_TRY(seconds_field(body, "signedSecondsAgo", 0));
  // Backdating the signature yields expired URLs without waiting: signed 900 seconds ago with a
  // lifetime of 600, a URL ran out 300 seconds ago.
  const PresignedUrl url = state.signer().sign(
      origin, input, Clock::now() - std::chrono::seconds(ago), std::chrono::seconds(ttl));
  return ok({{"url", url.url},
             {"requiredHeaders", url.required_headers},
             {"expiresAt", iso8601_text(url.expires_at)}});
}

}  // namespace

void register_storage_routes(httplib::Server& server, ServiceState& state, ObjectStorage& storage,
                             const FaultKnobs& knobs) {
  // The pattern needs at least one character after the prefix, so the bare prefix matches no
  // object route.
  const std::string objects = std::string(kStoragePathPrefix) + ".+";
  // This form of handler receives the body unread, which lets put_object refuse a request before
  // taking in any data.
  server.Put(objects, [&state, &storage](const Request& req, Response& res,
                                         const httplib::ContentReader& read_body) {
    put_object(state, storage, req, res, read_body);
  });
  server.Get(objects, [&state, &storage, &knobs](const Request& req, Response& res) {
    get_object(state, storage, knobs, req, res);
  });
  server.Post("/__dev/storage/presign",
              with_json_body([&state](const Request&, const nlohmann::json& body) {
                return presign(state, body);
              }));
}

}  // namespace pelmar::devservice
