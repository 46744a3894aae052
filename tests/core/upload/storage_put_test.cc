/*
 * Sends ranges of a small file to storage with put_to_storage and checks the returned ETag, the
 * error, the progress counts and what storage holds afterwards. The fixture starts a development
 * service, then asks its admin interface for presigned URLs and for faults that shape the next
 * answers. A presigned URL and the scanned source are combined into a StoragePut, which carries
 * the expected checksum separately from the signed one. One test drives the body and request
 * directly to make the source too short, and the last uses a local server that records headers.
 */
#include "upload/storage_put.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include "base/crc32.h"
#include "core/upload/upload_engine_support.h"
#include "progress/progress_tracker.h"
#include "settings/transfer_limits.h"
#include "storage/storage_request.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "upload/upload_body.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using testing::put_file;
using ::testing::StartsWith;
using testing::TempDir;
using SteadyClock = std::chrono::steady_clock;
using Json = nlohmann::json;

// 43 bytes long, a length the short-read message below spells out; offset 4 with length 15 is
// "quick brown fox".
const std::string kContent = "The quick brown fox jumps over the lazy dog";

// Gives the checksum as a number and as base64 text; the text is what presign requests and headers
// carry.
StorageChecksum checksum_of(std::string_view bytes) {
  const std::uint32_t crc = crc32_of(bytes);
  return {crc, crc32_base64(crc)};
}

// Progress events are dropped, so the tests read the counters from the tracker itself. The
// expected total is the whole file even when a test sends a part.
std::shared_ptr<ProgressTracker> new_tracker() {
  return ProgressTracker::create(make_progress_sink([](const ProgressEvent&) {}), "task", "upload",
                                 kContent.size(), 1);
}

std::string path_of(const std::string& url) {
  return url.substr(url.find('/', url.find("://") + 3));
}

// A source file and an upload of it, against the development service's storage.
class StoragePutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http_global_init().ok()); }

  // The order matters: the admin client needs the service's address, and the source must be on
  // disk before it is scanned and identified. A failed ASSERT here leaves SetUp early, and the
  // test body is then not run.
  void SetUp() override {
    auto service = testing::DevServiceProcess::start({"--data-dir", data_.path().string()});
    ASSERT_TRUE(service.ok()) << service.error().text();
    service_ = std::move(service).value();
    admin_ = std::make_unique<httplib::Client>(service_->base_url());
    put_file(source_path_, kContent, 0644);
    source_ = testing::scanned_file(source_path_);
    auto identity = identify_upload_source(source_);
    ASSERT_TRUE(identity.ok()) << identity.error().text();
    identity_ = *identity;
    auto client = HttpClient::create();
    ASSERT_TRUE(client.ok()) << client.error().debug();
    client_ = *client;
  }

  // Reports a failed call as a test failure and carries on with an empty object, because a fatal
  // assertion can't be used in a function that returns a value.
  Json admin_post(const std::string& path, const Json& body) {
    const auto res = admin_->Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "POST " << path << ": " << (res ? res->body : "no answer");
      return Json::object();
    }
    return Json::parse(res->body);
  }

  struct Presigned {
    std::string url;
    RequiredHeaders headers;
  };
  // Missing fields fall back to an empty URL and no headers, so a failed admin call doesn't throw
  // here as well.
  Presigned presign(const Json& request) {
    const Json answer = admin_post("/__dev/storage/presign", request);
    Presigned presigned{answer.value("url", ""), {}};
    const Json headers = answer.value("requiredHeaders", Json::object());
    for (const auto& [name, value] : headers.items()) {
      presigned.headers.emplace(name, value.get<std::string>());
    }
    return presigned;
  }

  void add_fault(const Json& fault) { admin_post("/__dev/faults", fault); }

  // Sums the service's own counts over the PUT requests to storage. Without an answer it gives -1,
  // so a check for zero fails instead of passing by accident.
  int storage_puts() {
    const auto res = admin_->Get("/__dev/stats");
    int puts = 0;
    if (!res) return -1;
    const Json requests = Json::parse(res->body)["requests"];
    for (const auto& [request, count] : requests.items()) {
      if (request.starts_with("PUT /storage/")) puts += count.get<int>();
    }
    return puts;
  }

  // The stored object's bytes, or none when storage has no such object.
  std::optional<std::string> stored_object(const std::string& key) {
    // Storage is read through a signed URL too. The admin client already holds the host, so it is
    // given the path and query alone.
    const Presigned get = presign({{"method", "GET"}, {"key", key}});
    const auto res = admin_->Get(path_of(get.url).c_str());
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }

  // Combines what storage signed with what the caller expects. The checksum is passed apart from
  // the presigned headers so that a test can make the two disagree.
  StoragePut put_of(const Presigned& presigned, std::uint64_t offset, std::uint64_t length,
                    std::optional<StorageChecksum> checksum) {
    return StoragePut{.url = presigned.url,
                      .source_entry = source_,
                      .source = identity_,
                      .required_headers = presigned.headers,
                      .offset = offset,
                      .length = length,
                      .content_type = std::nullopt,
                      .checksum = std::move(checksum)};
  }

  // A whole-file PUT whose URL binds the file's true CRC-32 in its query.
  StoragePut plain_put(const std::string& key) {
    const StorageChecksum checksum = checksum_of(kContent);
    return put_of(presign({{"method", "PUT"}, {"key", key}, {"checksumCrc32", checksum.text}}), 0,
                  kContent.size(), checksum);
  }

  // Declared before service_ and so destroyed after it: the data folder outlives the handle of the
  // process that uses it.
  TempDir data_;
  TempDir files_;
  // Built from files_, which must stay declared above it.
  std::filesystem::path source_path_ = files_ / "f.bin";
  UploadEntry source_;
  UploadSourceIdentity identity_;
  std::unique_ptr<testing::DevServiceProcess> service_;
  std::unique_ptr<httplib::Client> admin_;
  std::shared_ptr<HttpClient> client_;
  CancelFlag cancel_;
};

// Runs the same PUT with the checksum bound in the query or in a header, for the whole file, a
// part and an empty range. The ETag must come back without quotes, and progress must count the
// range, for example 15 bytes for the part and not 43.
TEST_F(StoragePutTest, StoresTheRangeWithItsChecksumInEitherBinding) {
  struct Case {
    const char* name;
    const char* binding;
    bool part;
    std::uint64_t offset;
    std::uint64_t length;
  };
  const Case cases[] = {
      {"whole file, checksum in the signed query", "query", false, 0, kContent.size()},
      {"whole file, checksum in a signed header", "header", false, 0, kContent.size()},
      {"part, checksum in the signed query", "query", true, 4, 15},
      {"part, checksum in a signed header", "header", true, 4, 15},
      {"empty range", "header", false, 0, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key per case, so an object stored by an earlier case can't pass for this one's.
    const std::string key = "objects/t/" + std::to_string(index++);
    const std::string range = kContent.substr(c.offset, c.length);
    Json request = {{"method", "PUT"},
                    {"key", key},
                    {"checksumCrc32", checksum_of(range).text},
                    {"checksumBinding", c.binding}};
    if (c.part) {
      request["uploadId"] = "up_1";
      request["partNumber"] = 3;
    }
    const auto tracker = new_tracker();
    StoragePut put = put_of(presign(request), c.offset, c.length, checksum_of(range));
    put.content_type = "application/octet-stream";

    const Result<std::string> etag = put_to_storage(*client_, put, tracker, cancel_);
    ASSERT_TRUE(etag.ok()) << etag.error().debug();
    EXPECT_FALSE(etag->empty());
    EXPECT_EQ(etag->find('"'), std::string::npos) << *etag;
    EXPECT_EQ(tracker->done_bytes(), c.length);
    // Only whole objects are read back under their key; the part cases are judged by the ETag and
    // the count.
    if (!c.part) {
      EXPECT_EQ(stored_object(key), range);
    }
  }
  EXPECT_EQ(new_tracker()->limits()->gates().put_permits().available(), kPutPermits);
}

TEST_F(StoragePutTest, RefusalsBecomeApiErrorsWithTheStartOfTheBody) {
  // Not the CRC-32 of kContent. The put expects the same wrong value that the URL was signed with,
  // so the client finds no mismatch and the refusal has to come from storage.
  const StorageChecksum wrong{0x1234, crc32_base64(0x1234)};
  struct Case {
    const char* name;
    Json presign;
    std::optional<StorageChecksum> checksum;
    Json fault;
    std::uint16_t want_status;
    ::testing::Matcher<std::string> want_message;
  };
  const auto bad_digest = AllOf(StartsWith("<?xml"), HasSubstr("<Code>BadDigest</Code>"));
  // The expired URL was signed 3600 seconds ago for 60 seconds, so it ran out 3540 seconds before
  // use. The long body shows the cut: of 5000 characters the error message keeps the first 200.
  const Case cases[] = {
      {"bytes of another CRC-32 than the signed query's",
       {{"checksumCrc32", wrong.text}, {"checksumBinding", "query"}},
       wrong,
       nullptr,
       400,
       bad_digest},
      {"bytes of another CRC-32 than the signed header's",
       {{"checksumCrc32", wrong.text}, {"checksumBinding", "header"}},
       wrong,
       nullptr,
       400,
       bad_digest},
      {"expired URL",
       {{"checksumCrc32", checksum_of(kContent).text},
        {"ttlSeconds", 60},
        {"signedSecondsAgo", 3600}},
       checksum_of(kContent),
       nullptr,
       403,
       HasSubstr("<Code>AccessDenied</Code><Message>request has expired</Message>")},
      {"server error with an empty body",
       Json::object(),
       std::nullopt,
       {{"method", "PUT"}, {"path", "/storage/*"}, {"status", 503}, {"body", ""}},
       503,
       Eq("")},
      {"refusal with a long body",
       Json::object(),
       std::nullopt,
       {{"method", "PUT"},
        {"path", "/storage/*"},
        {"status", 403},
        {"body", std::string(5000, 'x')}},
       403,
       Eq(std::string(200, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault names PUT and a storage path, so the presign POST that follows doesn't match it.
    if (!c.fault.is_null()) add_fault(c.fault);
    Json request = c.presign;
    request["method"] = "PUT";
    request["key"] = "objects/t/refused";
    const auto tracker = new_tracker();

    const Result<std::string> etag = put_to_storage(
        *client_, put_of(presign(request), 0, kContent.size(), c.checksum), tracker, cancel_);
    ASSERT_FALSE(etag.ok());
    const CoreError& error = etag.error();
    ASSERT_TRUE(error.is(CoreError::Kind::Api)) << error.debug();
    EXPECT_EQ(error.status(), c.want_status);
    // The code is built from the status, so a 403 gives PART_PUT_HTTP_403 whatever the body says.
    EXPECT_EQ(error.code(), "PART_PUT_HTTP_" + std::to_string(c.want_status));
    EXPECT_THAT(error.message(), c.want_message);
    EXPECT_EQ(tracker->done_bytes(), 0u);
  }
  // The cases share one key and are all refused, so a single look at the end covers them together.
  EXPECT_EQ(stored_object("objects/t/refused"), std::nullopt);
}

TEST_F(StoragePutTest, AcceptedAnswerNeedsAnETag) {
  struct Case {
    const char* name;
    std::string etag;
    std::optional<std::string> want;
  };
  // Quotes are stripped before the test for emptiness: three quotes leave nothing and count as no
  // ETag, just like an empty header.
  const Case cases[] = {
      {"quoted", "\"abc\"", "abc"},
      {"unquoted", "abc", "abc"},
      {"only quotes", "\"\"\"", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets a header and no status, so the PUT is still accepted and the ETag is what varies.
    add_fault({{"method", "PUT"}, {"path", "/storage/*"}, {"headers", {{"ETag", c.etag}}}});
    const auto tracker = new_tracker();
    const Result<std::string> etag =
        put_to_storage(*client_, plain_put("objects/t/e"), tracker, cancel_);
    if (c.want) {
      ASSERT_TRUE(etag.ok()) << etag.error().debug();
      EXPECT_EQ(*etag, *c.want);
      EXPECT_EQ(tracker->done_bytes(), kContent.size());
    } else {
      ASSERT_FALSE(etag.ok());
      EXPECT_EQ(etag.error(), CoreError::other("storage did not return an ETag"));
      // Sent and counted, then taken back.
      EXPECT_EQ(tracker->sent_bytes(), kContent.size());
      EXPECT_EQ(tracker->done_bytes(), 0u);
    }
  }
}

TEST_F(StoragePutTest, ChangedSignedChecksumHeaderIsRefusedBeforeSending) {
  const StorageChecksum checksum = checksum_of(kContent);
  StoragePut put = plain_put("objects/t/changed");
  // One more than the true CRC-32, while put.checksum keeps the true one. The header is spelled in
  // mixed case, so the comparison must find it whatever its case.
  put.required_headers = {{"X-Amz-Checksum-Crc32", crc32_base64(checksum.crc32 + 1)}};
  const auto tracker = new_tracker();

  const Result<std::string> etag = put_to_storage(*client_, put, tracker, cancel_);
  ASSERT_FALSE(etag.ok());
  EXPECT_EQ(etag.error(), CoreError::other("signed checksum header changed before PUT"));
  // The service's count shows that no request arrived, and the tracker's that no byte was handed
  // out.
  EXPECT_EQ(storage_puts(), 0);
  EXPECT_EQ(tracker->sent_bytes(), 0u);
}

TEST_F(StoragePutTest, CancelEndsAStalledPutPromptly) {
  // The stall outlasts every bound here: only the cancel can end the PUT.
  add_fault({{"method", "PUT"}, {"path", "/storage/*"}, {"delayMs", 600000}});
  const auto tracker = new_tracker();
  // Written by the canceller thread and read by this one, hence atomic.
  std::atomic<SteadyClock::rep> cancelled_at{0};
  // Declared after the values it captures by reference, so it is joined before they go, also when
  // an assertion leaves the test early.
  std::jthread canceller([&] {
    const testing::DevServiceAdmin admin(service_->port());
    // Waiting for the fault to fire makes the cancel hit a PUT in flight and not one that hasn't
    // begun. If the wait runs out, the failure is recorded and the cancel still follows, so the
    // test ends.
    EXPECT_TRUE(testing::wait_until([&] { return admin.faults_fired() == 1; }, 60s,
                                    "the PUT to reach the stall"));
    // Taken before the cancel, so the PUT can't end ahead of the time it is measured from.
    cancelled_at = SteadyClock::now().time_since_epoch().count();
    cancel_.cancel();
  });

  const Result<std::string> etag =
      put_to_storage(*client_, plain_put("objects/t/stall"), tracker, cancel_);
  // Taken as soon as the PUT returns, so the assertions don't add to the measured time.
  const auto ended = SteadyClock::now();
  ASSERT_FALSE(etag.ok());
  EXPECT_EQ(etag.error(), CoreError::cancelled());
  // The client notices a cancel within its 100 ms poll; a missed cancel would wait for
  // the stall. The bound leaves room for a loaded machine.
  EXPECT_LT(ended - SteadyClock::time_point(SteadyClock::duration(cancelled_at.load())), 10s);
  EXPECT_EQ(tracker->done_bytes(), 0u);
}

TEST_F(StoragePutTest, SourceEndingEarlyAbortsTheRequestAtOnce) {
  // The body announces the whole file but its source holds five bytes.
  put_file(files_ / "short.bin", kContent.substr(0, 5), 0644);
  const std::string key = "objects/t/short";
  // Built by hand instead of through put_to_storage, so that the announced 43 bytes and the five
  // in the file can disagree.
  auto body = std::make_shared<UploadBody>(
      UniqueFd(::open((files_ / "short.bin").c_str(), O_RDONLY | O_CLOEXEC)), kContent.size(),
      cancel_, new_tracker(), std::make_shared<UploadBodyCounters>());
  StorageRequest request =
      storage_request(*client_, "PUT", presign({{"method", "PUT"}, {"key", key}}).url);
  request.request.body = upload_stream_body(std::move(body));

  const auto began = SteadyClock::now();
  // The 300 s limit lies far above the bound checked below, so running into it can't pass for a
  // prompt abort.
  const Result<HttpResponse> response = await_storage_response(
      StorageWait{.request = std::move(request), .limit = 300s, .cancel = cancel_, .message = ""});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), CoreError::io("short read: sent 5 of 43 bytes"));
  // The storage would wait 5 s for the missing bytes before it gave up; the bound stays
  // below that and leaves a loaded machine room.
  EXPECT_LT(SteadyClock::now() - began, 4s);
  EXPECT_EQ(stored_object(key), std::nullopt);
}

// A storage stand-in that records the checksum header of each PUT.
class HeaderRecorder {
 public:
  // The handler runs on a server thread while the test reads the results, so both sides take the
  // mutex. Each PUT overwrites both fields, with none when the checksum header is absent, so
  // nothing carries over from the case before. The ETag lets the upload succeed.
  HeaderRecorder() {
    server_.Put("/put", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      checksum_ = req.has_header("x-amz-checksum-crc32")
                      ? std::optional(req.get_header_value("x-amz-checksum-crc32"))
                      : std::nullopt;
      other_ = req.has_header("x-amz-meta-note");
      res.set_header("ETag", "\"e\"");
    });
    port_ = testing::listen_on_loopback(server_, thread_);
  }
  // Stops the server before the members are destroyed. thread_ is declared last and so goes first,
  // joined while server_ still exists.
  ~HeaderRecorder() { server_.stop(); }

  // The query must bring its own question mark; an empty one leaves the plain path.
  std::string url(std::string_view query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/put" + std::string(query);
  }
  std::optional<std::string> checksum() {
    std::lock_guard lock(mu_);
    return checksum_;
  }
  bool other_header_sent() {
    std::lock_guard lock(mu_);
    return other_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::optional<std::string> checksum_;
  bool other_ = false;
  std::jthread thread_;
};

// The checksum header goes out when it is required, the put has a checksum, and the URL's signed
// header list, if there is one, names it. Lacking any of these, the PUT still succeeds without the
// header.
TEST(StoragePutHeaders, ChecksumHeaderGoesOutOnlyWhenTheUrlWasSignedWithIt) {
  ASSERT_TRUE(http_global_init().ok());
  HeaderRecorder storage;
  TempDir dir;
  put_file(dir / "f.bin", kContent, 0644);
  const UploadEntry source = testing::scanned_file(dir / "f.bin");
  auto identity = identify_upload_source(source);
  ASSERT_TRUE(identity.ok()) << identity.error().text();
  auto client = HttpClient::create();
  ASSERT_TRUE(client.ok());
  const StorageChecksum checksum = checksum_of(kContent);

  struct Case {
    const char* name;
    RequiredHeaders required;
    std::string query;
    bool with_checksum;
    bool want_sent;
  };
  // The encoded list decodes to "host ; X-Amz-Checksum-Crc32 ", so it matches only if it is
  // decoded, split at semicolons, trimmed and compared without regard to case.
  const Case cases[] = {
      {"required, no signed header list",
       {{"x-amz-checksum-crc32", checksum.text}},
       "",
       true,
       true},
      {"required under another letter case",
       {{"X-Amz-Checksum-CRC32", checksum.text}},
       "",
       true,
       true},
      {"signed header list naming only the host",
       {{"x-amz-checksum-crc32", checksum.text}},
       "?X-Amz-SignedHeaders=host",
       true,
       false},
      {"signed header list naming it among others, in capitals and blanks",
       {{"x-amz-checksum-crc32", checksum.text}},
       "?X-Amz-SignedHeaders=host%20%3B%20X-Amz-Checksum-Crc32%20",
       true,
       true},
      {"not required: the query binds it", {}, "", true, false},
      {"no checksum expected", {{"x-amz-checksum-crc32", checksum.text}}, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequiredHeaders required = c.required;
    // Required in each case, yet it must never reach storage: being required is enough to send the
    // checksum header but no other.
    required.emplace("x-amz-meta-note", "never sent");
    CancelFlag cancel;
    const Result<std::string> etag = put_to_storage(
        **client,
        StoragePut{.url = storage.url(c.query),
                   .source_entry = source,
                   .source = *identity,
                   .required_headers = required,
                   .offset = 0,
                   .length = kContent.size(),
                   .content_type = std::nullopt,
                   .checksum = c.with_checksum ? std::optional(checksum) : std::nullopt},
        new_tracker(), cancel);
    ASSERT_TRUE(etag.ok()) << etag.error().debug();
    EXPECT_EQ(storage.checksum(), c.want_sent ? std::optional(checksum.text) : std::nullopt);
    EXPECT_FALSE(storage.other_header_sent());
  }
}

}  // namespace
}  // namespace pelmar::core
