// The development service's object storage, driven over HTTP the way the program and
// the peers of the benchmarks use it: presigned PUTs of objects and parts, ranged
// GETs, and the completion of multipart uploads from the parts storage holds.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crc32.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::core {
namespace {

using Json = nlohmann::json;

// Checks what a locally started storage service answers to signed reads and writes, by sending raw
// HTTP requests and comparing status, headers and bytes. The fixture starts one service and one
// client for each test, so objects, faults and fault counts don't carry over. An object request
// takes two steps: a JSON call has the service sign a URL, then the path of that URL is requested
// on the same client. The table tests store their object or make their URLs first and then run the
// rows in order, and a row may rely on the one before it having left no object or fault behind.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr char kEmail[] = "ann@example.test";
constexpr char kPassword[] = "correct horse";

// The i / 253 term keeps bytes 256 apart from being equal, which i * 31 alone would make them.
// Byte 0 is 0, while byte 256 is 7936 + 1 = 7937, which is 1 after the mask. A read served from an
// offset that is wrong by 256 therefore shows up.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 253) & 0xff);
  return bytes;
}

// The search for the slash starts after "://", so the two slashes of the scheme are passed over
// and the query with its signature stays attached. A URL with no slash after the host makes substr
// throw std::out_of_range.
std::string path_of(const std::string& url) {
  return url.substr(url.find('/', url.find("://") + 3));
}

class StorageRoutesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may use service_ and
  // http_ without checking them. The client comes last because it needs the base URL of the
  // running service.
  void SetUp() override {
    auto service = testing::DevServiceProcess::start(
        {"--data-dir", data_.path().string(), "--account", std::string(kEmail) + ":" + kPassword});
    ASSERT_TRUE(service.ok()) << service.error().text();
    service_ = std::move(service).value();
    http_ = std::make_unique<httplib::Client>(service_->base_url());
  }

  // An unexpected status is recorded without ending the test. The caller gets null when there was
  // no answer and a discarded value when the body is not JSON. Calling value() on either one
  // throws, so a broken setup step doesn't go on with made-up defaults.
  Json post(const std::string& path, const Json& body, const std::string& bearer = "",
            int want_status = 200) {
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    const auto res = http_->Post(path.c_str(), headers, body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == want_status)
        << "POST " << path << ": " << (res ? res->body : "no answer");
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }

  std::string presign(Json request) {
    return post("/__dev/storage/presign", request).value("url", "");
  }

  // The bytes go out exactly as given, and extra headers are not part of what was signed. That
  // lets a test send a header that contradicts its URL.
  httplib::Result put(const std::string& url, const std::string& bytes,
                      const httplib::Headers& headers = {}) {
    return http_->Put(path_of(url).c_str(), headers, bytes, "application/octet-stream");
  }

  // Signs a new URL for each read, so one get() is a POST followed by a GET. Faults and counts
  // that are meant for the read have to be limited to GET.
  httplib::Result get(const std::string& key, const httplib::Headers& headers = {}) {
    return http_->Get(path_of(presign({{"method", "GET"}, {"key", key}})).c_str(), headers);
  }

  // Members are destroyed in reverse order: the client first, then the service, then the
  // directory. The directory must stay declared first so that it outlives the process object whose
  // service stores its data there.
  testing::TempDir data_;
  std::unique_ptr<testing::DevServiceProcess> service_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(StorageRoutesTest, RangedReadsOfAStoredObject) {
  const std::string object = pattern(100);
  const auto stored = put(presign({{"method", "PUT"}, {"key", "objects/t/f"}}), object);
  ASSERT_TRUE(stored && stored->status == 200);
  const std::string etag = stored->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());

  struct Case {
    const char* name;
    std::optional<std::string> range;
    int want_status;
    std::string want_content_range;  // empty: none
    std::string want_body;
  };
  // The object has 100 bytes, so its last offset is 99. "bytes=90-200" is cut to 90-99, ten bytes.
  // "bytes=95-" and "bytes=-5" give the same five bytes, the second because a leading hyphen
  // counts from the end: 100 - 5 = 95.
  const Case cases[] = {
      {"no range: the whole object", std::nullopt, 200, "", object},
      {"a range inside", "bytes=10-19", 206, "bytes 10-19/100", object.substr(10, 10)},
      {"a range past the end is clamped", "bytes=90-200", 206, "bytes 90-99/100",
       object.substr(90)},
      {"an open range", "bytes=95-", 206, "bytes 95-99/100", object.substr(95)},
      {"the last bytes", "bytes=-5", 206, "bytes 95-99/100", object.substr(95)},
      {"a range starting at the end", "bytes=100-", 416, "bytes */100", ""},
      {"several ranges: the whole object", "bytes=0-1,5-6", 200, "", object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (c.range) headers.emplace("Range", *c.range);
    const auto res = get("objects/t/f", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status);
    // The client returns an empty string for a header that is absent, so an empty expectation
    // checks that a whole-object answer has no Content-Range.
    EXPECT_EQ(res->get_header_value("Content-Range"), c.want_content_range);
    // A 416 carries an error document in place of object bytes, so the row's want_body is not used
    // and no ETag is expected.
    if (c.want_status == 416) {
      EXPECT_NE(res->body.find("<Code>InvalidRange</Code>"), std::string::npos) << res->body;
    } else {
      EXPECT_TRUE(res->body == c.want_body);
      EXPECT_EQ(res->get_header_value("ETag"), etag);
    }
  }
}

TEST_F(StorageRoutesTest, RefusalsKeepNothingAndCarryWholeXmlBodies) {
  const std::string bytes = "twelve bytes";
  const std::string checksum = crc32_base64(crc32_of(bytes));
  // This URL is valid for exactly these bytes. The first row damages it, the fourth contradicts it
  // with a header, and the end of the test uses it unchanged, which shows that those refusals came
  // from the change and not from the URL.
  const std::string good =
      presign({{"method", "PUT"}, {"key", "objects/t/r"}, {"checksumCrc32", checksum}});
  struct Case {
    const char* name;
    std::string url;
    httplib::Headers headers;
    int want_status;
    std::string want_code;
  };
  // The rows share one key, so a single read can tell whether a refused request stored something.
  // The expired row needs no sleep: signed 60 seconds ago with a lifetime of 1 second, it ran out
  // 59 seconds before use.
  const Case cases[] = {
      {"tampered signature", good.substr(0, good.size() - 4) + "0000", {}, 403, "AccessDenied"},
      {"expired URL",
       presign({{"method", "PUT"},
                {"key", "objects/t/r"},
                {"checksumCrc32", checksum},
                {"ttlSeconds", 1},
                {"signedSecondsAgo", 60}}),
       {},
       403,
       "AccessDenied"},
      {"bytes of another CRC-32",
       presign({{"method", "PUT"}, {"key", "objects/t/r"}, {"checksumCrc32", crc32_base64(7)}}),
       {},
       400,
       "BadDigest"},
      {"an unsigned checksum header that differs",
       good,
       {{"x-amz-checksum-crc32", "AAAAAA=="}},
       400,
       "BadDigest"},
      {"signed header left out",
       presign({{"method", "PUT"},
                {"key", "objects/t/r"},
                {"checksumCrc32", checksum},
                {"checksumBinding", "header"}}),
       {},
       403,
       "AccessDenied"},
      {"part number out of range",
       presign({{"method", "PUT"}, {"key", "objects/t/r"}, {"uploadId", "up"}, {"partNumber", 0}}),
       {},
       400,
       "InvalidArgument"},
  };
  // One connection for all: a refused body must not be read as the next request.
  http_->set_keep_alive(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = put(c.url, bytes, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_TRUE(res->body.starts_with("<?xml")) << res->body;
    EXPECT_NE(res->body.find("<Code>" + c.want_code + "</Code>"), std::string::npos) << res->body;
    // This read checks two things: the key is still absent, and the connection still lines up with
    // the start of a request after a body was refused.
    const auto after = get("objects/t/r");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 404);
  }
  // A refused ranged read is not cut down to the range.
  const auto expired = http_->Get(path_of(presign({{"method", "GET"},
                                                   {"key", "objects/t/r"},
                                                   {"ttlSeconds", 1},
                                                   {"signedSecondsAgo", 60}}))
                                      .c_str(),
                                  {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 403);
  // Cutting this answer to bytes 0-3 would leave "<?xm", which fails both the check of its start
  // and the check of its end.
  EXPECT_TRUE(expired->body.starts_with("<?xml") && expired->body.ends_with("</Error>"))
      << expired->body;

  // This has to come after the refusals, because their checks expect the key to be missing.
  const auto stored = put(good, bytes);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  EXPECT_EQ(stored->get_header_value("x-amz-checksum-crc32"), checksum);
  EXPECT_EQ(get("objects/t/r")->body, bytes);
}

// Faults that serve an object GET wrong, the way broken storage would, each firing
// once so that the next read is served rightly again.
TEST_F(StorageRoutesTest, ServedBodyFaultsChangeOneReadEach) {
  const std::string object = pattern(100);
  ASSERT_TRUE(put(presign({{"method", "PUT"}, {"key", "objects/t/w"}}), object));
  // Index 5 of this slice is byte 15 of the object, the offset that the corruptAt row names.
  // Inverting all its bits guarantees a different value: 15 * 31 = 465 is 209 after the mask and
  // becomes 46.
  std::string flipped = object.substr(10, 10);
  flipped[5] = static_cast<char>(~flipped[5]);
  // At 81 bytes this body is longer than the ten-byte range asked for, so a service that applied
  // the range to it would visibly cut it.
  const std::string missing =
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message></Error>";
  // At 40 bytes this body ends before offset 60, where the row's range starts, so applying the
  // range would leave nothing to send.
  const std::string denied = "<Error><Code>AccessDenied</Code></Error>";

  struct Case {
    const char* name;
    Json fault;
    std::string range;
    int want_status;
    std::string want_content_range;
    std::string want_body;
  };
  // ignoreRangeFrom is compared with the start of the range: with 50, a read from 10 is honoured
  // and a read from 60 gets the whole object. corruptAt counts from the start of the object, so 15
  // falls inside 10-19 and 50 does not. The bodyDelta rows change the body to 9 or 11 bytes while
  // Content-Range still announces ten.
  const Case cases[] = {
      {"every range ignored", {{"ignoreRangeFrom", 0}}, "bytes=10-19", 200, "", object},
      {"a range before the given offset is honoured",
       {{"ignoreRangeFrom", 50}},
       "bytes=10-19",
       206,
       "bytes 10-19/100",
       object.substr(10, 10)},
      {"a range from the given offset on is ignored",
       {{"ignoreRangeFrom", 50}},
       "bytes=60-69",
       200,
       "",
       object},
      {"one byte short",
       {{"bodyDelta", -1}},
       "bytes=10-19",
       206,
       "bytes 10-19/100",
       object.substr(10, 9)},
      {"one byte long",
       {{"bodyDelta", 1}},
       "bytes=10-19",
       206,
       "bytes 10-19/100",
       object.substr(10, 10) + "Z"},
      {"a flipped byte inside the range",
       {{"corruptAt", 15}},
       "bytes=10-19",
       206,
       "bytes 10-19/100",
       flipped},
      {"a flipped byte outside the range",
       {{"corruptAt", 50}},
       "bytes=10-19",
       206,
       "bytes 10-19/100",
       object.substr(10, 10)},
      {"a wrong Content-Range",
       {{"headers", {{"Content-Range", "bytes 10-19/*"}}}},
       "bytes=10-19",
       206,
       "bytes 10-19/*",
       object.substr(10, 10)},
      // A replaced answer is sent as given, whatever range was asked for.
      {"a replaced 404 longer than the range",
       {{"status", 404}, {"body", missing}},
       "bytes=10-19",
       404,
       "",
       missing},
      {"a replaced 403 shorter than the range's start",
       {{"status", 403}, {"body", denied}},
       "bytes=60-69",
       403,
       "",
       denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json fault = c.fault;
    // Limiting the fault to GETs under /storage/ keeps the signing POST inside get() from using it
    // up before the read that it is meant for.
    fault["method"] = "GET";
    fault["path"] = "/storage/*";
    post("/__dev/faults", fault);
    // The order matters: the first read uses up the fault, and the second shows that it is gone
    // before the next row adds its own.
    for (const bool faulty : {true, false}) {
      SCOPED_TRACE(faulty ? "with the fault" : "after it fired");
      const auto res = get("objects/t/w", {{"Range", c.range}});
      ASSERT_TRUE(res);
      if (faulty) {
        EXPECT_EQ(res->status, c.want_status);
        EXPECT_EQ(res->get_header_value("Content-Range"), c.want_content_range);
        EXPECT_TRUE(res->body == c.want_body) << res->body.size();
      } else {
        EXPECT_EQ(res->status, 206);
        // Skipping the six characters of "bytes=" leaves "10-19", and stoul stops at the hyphen,
        // giving 10. The fixed length of ten holds because each row asks for a ten-byte range.
        const std::size_t first = std::stoul(c.range.substr(6));
        EXPECT_TRUE(res->body == object.substr(first, 10));
      }
    }
  }
}

TEST_F(StorageRoutesTest, StalledReadGoesOnWhenReleased) {
  const std::string object = pattern(10);
  ASSERT_TRUE(put(presign({{"method", "PUT"}, {"key", "objects/t/s"}}), object));
  // Far longer than the test's time limit: only the release can end the stall.
  post("/__dev/faults", {{"method", "GET"}, {"path", "/storage/*"}, {"delayMs", 600000}});
  // Signed before the thread starts, so that the thread sends nothing but the GET that is to
  // stall.
  const std::string url = path_of(presign({{"method", "GET"}, {"key", "objects/t/s"}}));
  // Written by the reader thread and read after join(), which makes the access safe without a
  // lock. It stays empty if the read fails.
  std::optional<httplib::Response> answer;
  std::thread reader([&] {
    // The thread has a client of its own because http_ sends the release while this read is still
    // waiting. Its 300 second timeout is longer than the 60 seconds the test may wait for the
    // stall.
    httplib::Client client(service_->base_url());
    client.set_read_timeout(std::chrono::seconds(300));
    if (auto got = client.Get(url.c_str())) answer = *got;
  });
  // The read has reached the stall once the fault has fired.
  const testing::DevServiceAdmin admin(service_->port());
  // This must stay a non-fatal check. Returning here would destroy a joinable std::thread, which
  // terminates the whole test program.
  EXPECT_TRUE(testing::wait_until([&] { return admin.faults_fired() == 1; },
                                  std::chrono::seconds(60), "the read to reach the stall"));
  // The release has to precede join(), which otherwise would wait until the reader timed out.
  post("/__dev/faults/release", Json::object());
  reader.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body == object);
}

// A multipart upload through the service: parts PUT out of order, listed for a resumed
// upload, and made into the object only when the completion names them rightly.
TEST_F(StorageRoutesTest, MultipartUploadCompletesFromItsStoredParts) {
  // Set before the upload is created, since the part count checked below follows from it: 6 MiB in
  // parts of 5 MiB makes two.
  post("/__dev/settings", {{"partSize", 5 * kMiB}});
  // Two tokens are in play: the login's access token creates the transfer, and the sender token
  // returned with it authorizes the upload calls that follow.
  const std::string access =
      post("/api/desktop/v1/auth/login", {{"email", kEmail}, {"password", kPassword}})
          .value("accessToken", "");
  const Json transfer = post("/api/desktop/v1/transfers", {{"creationRequestId", "c1"}}, access);
  const std::string sender = transfer.value("senderToken", "");
  const std::string content = pattern(6 * kMiB);  // parts of 5 MiB and 1 MiB
  const Json init = post("/api/desktop/v1/uploads/init",
                         {{"transferId", transfer.value("transferId", "")},
                          {"fileName", "big.bin"},
                          {"fileSize", std::to_string(content.size())},
                          {"planRequestId", "p1"},
                          {"supportsDirectUpload", true}},
                         sender);
  ASSERT_EQ(init["directUpload"]["partCount"], 2) << init;
  const std::string uploads = "/api/desktop/v1/uploads/" + init.value("uploadId", "");

  const std::string parts[] = {content.substr(0, 5 * kMiB), content.substr(5 * kMiB)};
  std::vector<std::string> checksums;
  Json request = {{"parts", Json::array()}};
  // Part numbers start at 1 and the arrays at 0, hence n - 1 throughout. The later use of urls[n -
  // 1] relies on the URLs coming back in the order requested here.
  for (int n = 1; n <= 2; ++n) {
    checksums.push_back(crc32_base64(crc32_of(parts[n - 1])));
    request["parts"].push_back({{"partNumber", n}, {"checksumCrc32", checksums.back()}});
  }
  const Json urls = post(uploads + "/parts", request, sender)["urls"];
  ASSERT_EQ(urls.size(), 2u);

  Json listed = Json::array();
  for (const int n : {2, 1}) {
    const auto res = put(urls[n - 1]["url"], parts[n - 1]);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    // Only the second part is stored when the status is first read.
    if (n == 2) {
      const auto status =
          http_->Get((uploads + "/status").c_str(), {{"Authorization", "Bearer " + sender}});
      ASSERT_TRUE(status);
      const Json completed = Json::parse(status->body)["directUpload"]["completedParts"];
      ASSERT_EQ(completed.size(), 1u) << completed;
      EXPECT_EQ(completed[0]["partNumber"], 2);
      EXPECT_EQ(completed[0]["etag"], res->get_header_value("ETag"));
      EXPECT_EQ(completed[0]["checksumCrc32"], checksums[1]);
    }
  }
  const auto status =
      http_->Get((uploads + "/status").c_str(), {{"Authorization", "Bearer " + sender}});
  ASSERT_TRUE(status);
  // From here on the completion is built from the service's own list, as a resumed upload would do
  // it, and not from what this test remembers of its PUTs.
  listed = Json::parse(status->body)["directUpload"]["completedParts"];
  ASSERT_EQ(listed.size(), 2u);

  // The checksum of the whole file is sent in hex, while those of the parts are in base64.
  const std::string crc = crc32_hex(crc32_of(content));
  struct Wrong {
    const char* name;
    Json parts;
    std::string crc;
    std::string want_code;
  };
  // Each wrong completion differs from the right one in a single field, so the error code can be
  // tied to that field. Flipping the lowest bit with ^ 1 gives a file checksum that is certain to
  // differ.
  Json other_etag = listed;
  other_etag[0]["etag"] = "\"not-the-etag\"";
  Json other_checksum = listed;
  other_checksum[1]["checksumCrc32"] = crc32_base64(1);
  const Wrong wrongs[] = {
      {"another ETag", other_etag, crc, "INVALID_PART"},
      {"another part checksum", other_checksum, crc, "INVALID_PART"},
      {"another file checksum", listed, crc32_hex(crc32_of(content) ^ 1), "CHECKSUM_MISMATCH"},
  };
  // A refusal must leave the upload open, because the rows and the correct completion after them
  // use the same upload.
  for (const Wrong& w : wrongs) {
    SCOPED_TRACE(w.name);
    const Json refused =
        post(uploads + "/complete", {{"parts", w.parts}, {"crc32", w.crc}}, sender, 400);
    EXPECT_EQ(refused.value("code", ""), w.want_code) << refused;
  }

  post(uploads + "/complete", {{"parts", listed}, {"crc32", crc}}, sender);
  const std::string key =
      "objects/" + transfer.value("transferId", "") + "/" + init.value("fileId", "");
  const auto object = get(key);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->status, 200);
  EXPECT_TRUE(object->body == content);

  // The object is read from its part files in turn: ranges on either side of the
  // boundary between them, and across it.
  struct Range {
    const char* name;
    std::uint64_t first;
    std::uint64_t last;
  };
  // Both ends are inclusive. The range across the boundary runs from 5242580 to 5243180, which is
  // 601 bytes: 300 from the first part and 301 from the second.
  const Range ranges[] = {
      {"inside the first part", 1000, 1999},
      {"the first part's last byte", 5 * kMiB - 1, 5 * kMiB - 1},
      {"across the boundary", 5 * kMiB - 300, 5 * kMiB + 300},
      {"the second part to the end", 5 * kMiB, 6 * kMiB - 1},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    const auto res = get(key, {{"Range", "bytes=" + std::to_string(r.first) + "-" +
                                             std::to_string(r.last)}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_TRUE(res->body == content.substr(r.first, r.last - r.first + 1));
  }
}

}  // namespace
}  // namespace pelmar::core
