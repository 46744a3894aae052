/*
 * Runs the client's incoming, live, download-creation and manifest requests against a running
 * development service, and checks both the results and what the service received. A second account
 * first sends transfers over plain HTTP, so that the client has something to list or open. The
 * service is steered through its admin side: faults change its answers, and its record of requests
 * gives counts, headers, parameters and bodies. Rows of a table share one service and one client,
 * so a loop that counts requests resets that record for each row. Retry waits pass on a manual
 * clock and cost no real time.
 */
#include "api/download_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/session.h"
#include "base/clock.h"
#include "base/crc32.h"
#include "base/json.h"
#include "core/api/client_rig_support.h"
#include "support/wait_until.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::status_of;

constexpr char kSender[] = "sam@example.test";
constexpr char kSenderPassword[] = "sam pass";
// The star takes the place of the download id, so one fault pattern serves whichever download a
// test has opened. It covers the manifest route and not the renew route.
constexpr char kManifestPaths[] = "/api/desktop/v1/downloads/*/manifest";

// Content follows from the name alone, so a test can work out the size and CRC-32 it should see
// without keeping any file.
std::string content_of(const std::string& name) { return "content of " + name; }

// Sends finalized transfers through the service's upload plane the way a sender's
// program does, so that the account under test has something to receive.
class Sender {
 public:
  // The id addresses the live routes, which need a signed-in recipient; the slug is what a link
  // carries and is enough to create a download.
  struct Sent {
    std::string id;
    std::string slug;
  };

  explicit Sender(int port) : http_("127.0.0.1", port) {}

  // A transfer of `names`, each holding content_of(name); `finalize` carries title,
  // recipients and password.
  Sent send_transfer(const std::string& request_id, const std::vector<std::string>& names,
                     const Json& finalize) {
    // Three credentials follow one another: the login goes out with none, its access token creates
    // the transfer, and the sender token from that answer covers the files and the finalize call.
    // A failed post returns an empty object, so the defaults here become empty strings.
    const std::string access =
        post("/api/desktop/v1/auth/login", {{"email", kSender}, {"password", kSenderPassword}}, "")
            .value("accessToken", "");
    const Json created =
        post("/api/desktop/v1/transfers", {{"creationRequestId", request_id}}, access);
    const std::string id = created.value("transferId", "");
    const std::string sender_token = created.value("senderToken", "");
    for (const std::string& name : names) send_file(id, sender_token, name);
    // Finalizing comes after the last file. It also decides who may receive: recipientEmails puts
    // the transfer among an account's incoming packages, and a password guards the link.
    post("/api/transfers/" + id + "/finalize", finalize, sender_token);
    return {id, created.value("slug", "")};
  }

 private:
  Json post(const std::string& path, const Json& body, const std::string& bearer) {
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    const auto res = http_.Post(path.c_str(), headers, body.dump(), "application/json");
    // The result is false when no answer arrived at all, so it is tested before status is read.
    // Any status but 200 marks the test as failed without stopping it.
    if (!res || res->status != 200) {
      ADD_FAILURE() << "POST " << path << ": " << (res ? res->body : "no answer");
      return Json::object();
    }
    return Json::parse(res->body);
  }

  // Register, init with the file's CRC-32, one PUT to the presigned URL, complete.
  void send_file(const std::string& transfer_id, const std::string& sender_token,
                 const std::string& name) {
    const std::string content = content_of(name);
    const std::string crc = crc32_hex(crc32_of(content));
    // Tests rely on this form of the id: a live download asks for "file-b.txt" to get b.txt.
    const std::string file_id = "file-" + name;
    // The size travels as a decimal string, here and in the init call, and both must describe the
    // same content.
    post("/api/transfers/" + transfer_id + "/files",
         {{"fileId", file_id}, {"name", name}, {"size", std::to_string(content.size())}},
         sender_token);
    const Json init = post("/api/desktop/v1/uploads/init",
                           {{"transferId", transfer_id},
                            {"fileName", name},
                            {"fileSize", std::to_string(content.size())},
                            {"planRequestId", "plan-" + name},
                            {"supportsDirectUpload", true},
                            {"fileId", file_id},
                            {"crc32", crc}},
                           sender_token);
    const Json plan = init.value("directUpload", Json::object());
    const std::string url = plan.value("uploadUrl", "");
    httplib::Headers headers;
    // A named copy, because items() refers to the object it was called on and a temporary would be
    // gone before the loop body ran.
    const Json required = plan.value("requiredHeaders", Json::object());
    for (const auto& [header, value] : required.items()) {
      headers.emplace(header, value.get<std::string>());
    }
    const std::string path = url.substr(url.find('/', url.find("://") + 3));
    http_.Put(path.c_str(), headers, content, "application/octet-stream");
    // The content went up in a single PUT, so there are no parts to list. The checksum is the same
    // one that init announced.
    post("/api/desktop/v1/uploads/" + init.value("uploadId", "") + "/complete",
         {{"parts", Json::array()}, {"crc32", crc}}, sender_token);
  }

  httplib::Client http_;
};

// The rig's client receives what a second account sends it; manifest and incoming
// pages hold two entries each.
class DownloadRequestsTest : public testing::DevServiceClientTest {
 protected:
  void SetUp() override {
    DevServiceClientTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function only. Without this check
    // the next line would use an admin_ that was never filled.
    if (HasFatalFailure()) return;
    admin().add_account(kSender, kSenderPassword);
    // Page counts throughout the tests follow from this number: five files make pages of 2, 2 and
    // 1, and three transfers make 2 and 1. The setting has to survive admin().reset(), because
    // tests reset the service and still expect three pages.
    admin().post("/__dev/settings", {{"pageSize", 2}});
    sender_.emplace(service().port());
  }

  Sender& sender() { return *sender_; }
  ManualClock& clock() { return rig().clock(); }
  Json last(const std::string& request) { return admin().last_request(request); }
  // Keyed by request, and an empty object when nothing has arrived since the last reset.
  Json requests_seen() { return admin().get("/__dev/stats")["requests"]; }

  // The Authorization the client sends while signed in.
  std::string bearer() {
    // Asks the client for its token instead of reading storage, so the value is what its requests
    // should carry. A failure is reported and yields an empty string, which then matches no
    // header.
    auto token = access_token(client(), nullptr);
    EXPECT_TRUE(token.ok()) << token.error().debug();
    return token ? "Bearer " + *token : "";
  }

  Sender::Sent send_to_me(const std::string& title, const std::vector<std::string>& names) {
    // The title doubles as creationRequestId, so a test that sends several transfers gives each
    // its own title.
    return sender().send_transfer(title, names, {{"title", title}, {"recipientEmails", {kEmail}}});
  }

  // Five files: three manifest pages.
  Sender::Sent send_holiday() {
    return send_to_me("Holiday", {"a.txt", "b.txt", "dir/c.txt", "dir/d.txt", "e.txt"});
  }

  // Opens by slug alone, as from a link. The first manifest page in the answer is dropped;
  // fetch_manifest asks for the pages again from the start.
  std::string open_download(const std::string& slug) {
    auto created = create_download(client(), nullptr, {.slug = slug});
    EXPECT_TRUE(created.ok()) << created.error().text();
    return created ? created->download_id : "";
  }

 private:
  std::optional<Sender> sender_;
};

std::vector<std::string> paths_of(const std::vector<ManifestFile>& files) {
  std::vector<std::string> paths;
  // A file without a relative path shows up as "?" and so fails a comparison, instead of
  // shortening the list.
  for (const ManifestFile& file : files) paths.push_back(file.relative_path.value_or("?"));
  return paths;
}

TEST_F(DownloadRequestsTest, IncomingPagesFollowTheCursorWithTheAccountToken) {
  for (const std::string title : {"One", "Two", "Three"}) send_to_me(title, {title + ".txt"});
  sign_in();
  const std::string bearer = this->bearer();

  const auto first = list_incoming_page(client(), nullptr, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->packages.size(), 2u);
  ASSERT_TRUE(first->next_cursor.has_value());
  const Json sent_first = last("GET /api/desktop/v1/incoming");
  EXPECT_EQ(sent_first["authorization"], bearer);
  // Without a cursor the parameter is left out entirely, not sent empty.
  EXPECT_EQ(sent_first["params"], Json::object());

  const auto second = list_incoming_page(client(), nullptr, first->next_cursor);
  ASSERT_TRUE(second.ok()) << second.error().text();
  ASSERT_EQ(second->packages.size(), 1u);
  EXPECT_FALSE(second->next_cursor.has_value());
  EXPECT_EQ(last("GET /api/desktop/v1/incoming")["params"],
            Json({{"cursor", *first->next_cursor}}));

  // The transfers come back in the order they were sent, split 2 and 1, so "One" opens the first
  // page and "Three" stands alone on the second. The size of One.txt is 18: 11 bytes of "content
  // of " and 7 of the name.
  const LivePackage& one = first->packages[0];
  EXPECT_EQ(one.title, "One");
  EXPECT_EQ(second->packages[0].title, "Three");
  EXPECT_TRUE(one.closed);
  ASSERT_EQ(one.files.size(), 1u);
  EXPECT_EQ(one.files[0].name, "One.txt");
  EXPECT_EQ(one.files[0].size_bytes, content_of("One.txt").size());
  EXPECT_EQ(one.files[0].crc32, crc32_hex(crc32_of(content_of("One.txt"))));

  // The same package read by its id must equal the page's entry in every compared field, so both
  // answers have to be read into the same shape.
  const auto again = get_live_package(client(), nullptr, one.id);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, one);
  EXPECT_EQ(last("GET /api/desktop/v1/transfers/" + one.id + "/live")["authorization"], bearer);
}

TEST_F(DownloadRequestsTest, LiveDownloadNamesTheFilesItWants) {
  const auto sent = send_to_me("Two", {"a.txt", "b.txt"});
  sign_in();
  const std::string bearer = this->bearer();
  const std::string live = "POST /api/desktop/v1/transfers/" + sent.id + "/live";

  // The transfer holds two files and one is named, so a manifest with both would show that the ids
  // were not honoured.
  const auto opened = create_live_download(client(), nullptr, sent.id, {"file-b.txt"});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_FALSE(opened->download_id.empty());
  ASSERT_TRUE(opened->manifest.has_value());
  EXPECT_EQ(paths_of(opened->manifest->files), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(Json::parse(last(live)["body"].get<std::string>()),
            Json({{"fileIds", {"file-b.txt"}}}));
  EXPECT_EQ(last(live)["authorization"], bearer);

  // No files is still a request; the service's refusal comes back as it is.
  const auto empty = create_live_download(client(), nullptr, sent.id, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), CoreError::api(400, "NO_FILES", "fileIds must name at least one file"));
  // Compared as text and not as parsed JSON: an empty list must still be written as a list, not
  // left out or sent as null.
  EXPECT_EQ(last(live)["body"], "{\"fileIds\":[]}");
}

// Requests refused on the client's side: nothing reaches the service.
TEST_F(DownloadRequestsTest, RefusalsSendNothing) {
  const CoreError invalid_id = CoreError::other("Invalid resource id.");
  // The longest id or cursor that is accepted; one more character makes the 129 of the rows below.
  const std::string allowed(128, 'a');
  using Call = std::function<Status(ApiClient&)>;
  struct Case {
    const char* name;
    bool signed_in;
    Call call;
    CoreError want;
  };
  // These helpers turn each kind of request into one Call type, dropping the value so that a
  // single table can hold them all. They capture by value because the call runs long after the
  // argument is gone.
  auto incoming = [](std::optional<std::string> cursor) -> Call {
    return [cursor](ApiClient& c) { return status_of(list_incoming_page(c, nullptr, cursor)); };
  };
  auto package = [](std::string id) -> Call {
    return [id](ApiClient& c) { return status_of(get_live_package(c, nullptr, id)); };
  };
  auto live = [](std::string id) -> Call {
    return [id](ApiClient& c) { return status_of(create_live_download(c, nullptr, id, {"f"})); };
  };
  auto manifest = [](std::string id) -> Call {
    return [id](ApiClient& c) { return status_of(fetch_manifest(c, nullptr, id, false)); };
  };
  // Signed-out rows stand together at the top, so the session changes just twice: a sign-in at the
  // first signed-in row and a clear at the last row. That last row also shows that a manifest
  // request checks its id without needing a session.
  const Case cases[] = {
      // The sign-in is looked at before the cursor, the transfer id before the sign-in.
      {"incoming page signed out", false, incoming(std::nullopt), CoreError::unauthenticated()},
      {"bad cursor signed out", false, incoming("a b"), CoreError::unauthenticated()},
      {"live package signed out", false, package("t1"), CoreError::unauthenticated()},
      {"live download signed out", false, live("t1"), CoreError::unauthenticated()},
      {"bad transfer id signed out", false, live("a/b"), invalid_id},
      {"cursor of 129", true, incoming(allowed + "a"), invalid_id},
      {"empty cursor", true, incoming(""), invalid_id},
      {"cursor with a dot", true, incoming("o.2"), invalid_id},
      {"cursor with a slash", true, incoming("o/2"), invalid_id},
      {"cursor with a space", true, incoming("o 2"), invalid_id},
      {"cursor with a non-ASCII letter", true, incoming("\xC3\xA9"), invalid_id},
      {"package id ..", true, package(".."), invalid_id},
      {"transfer id of 129", true, live(allowed + "_"), invalid_id},
      {"empty download id", true, manifest(""), invalid_id},
      {"download id .", true, manifest("."), invalid_id},
      {"download id ..", false, manifest(".."), invalid_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in != is_signed_in(client())) {
      if (c.signed_in) {
        sign_in();
      } else {
        clear_session(client());
      }
    }
    // Comes after the change of session, so that no request made by signing in or out is counted
    // against the row.
    admin().reset();
    const auto got = c.call(client());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(requests_seen(), Json::object());
  }

  // The longest allowed cursor goes out as it is (this service does not know it).
  sign_in();
  // At exactly 128 characters the client's own check lets the cursor through. The error code is
  // the service's, which differs from the client's "Invalid resource id." and so proves that the
  // request went out.
  const auto got = list_incoming_page(client(), nullptr, allowed);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), "INVALID_CURSOR");
  EXPECT_EQ(last("GET /api/desktop/v1/incoming")["params"], Json({{"cursor", allowed}}));
}

TEST_F(DownloadRequestsTest, DownloadCreationSendsWhatTheCallerHas) {
  const auto sent = sender().send_transfer("secret", {"x.bin"}, {{"password", "open sesame"}});
  // The token is made for this slug and lets its holder in without the password, as the last row
  // of the table shows.
  const std::string handoff = admin().post("/__dev/handoff", {{"slug", sent.slug}})["token"];
  const std::string create = "POST /api/desktop/v1/downloads/create";
  struct Case {
    const char* name;
    DownloadCreateRequest request;
    Json want_body;
    std::optional<CoreError> want_error;
  };
  // An unset password and an empty one are different requests: the first leaves the key out and
  // gets 401, asking for a password, while the second sends "" and gets 403 as a wrong one. The
  // client must not fold one into the other.
  const Case cases[] = {
      {"no password",
       {.slug = sent.slug},
       {{"pagedManifest", true}, {"slug", sent.slug}},
       CoreError::api(401, "PASSWORD_REQUIRED", "This transfer needs a password.")},
      {"an empty password is sent",
       {.slug = sent.slug, .password = ""},
       {{"pagedManifest", true}, {"password", ""}, {"slug", sent.slug}},
       CoreError::api(403, "INVALID_PASSWORD", "Invalid password")},
      {"the password",
       {.slug = sent.slug, .password = "open sesame"},
       {{"pagedManifest", true}, {"password", "open sesame"}, {"slug", sent.slug}},
       std::nullopt},
      {"a handoff token",
       {.slug = sent.slug, .handoff_token = handoff},
       {{"handoffToken", handoff}, {"pagedManifest", true}, {"slug", sent.slug}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = create_download(client(), nullptr, c.request);
    const Json seen = last(create);
    // Parsed before comparing, so the order of keys in the body does not matter, but an extra or
    // missing key does.
    EXPECT_EQ(Json::parse(seen["body"].get<std::string>()), c.want_body);
    // Nobody signs in during this test, so the header is absent and reads as null.
    EXPECT_EQ(seen["authorization"], nullptr);
    if (c.want_error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got->manifest.has_value());
    EXPECT_EQ(paths_of(got->manifest->files), std::vector<std::string>{"x.bin"});
  }
}

// Download creation and manifests work from a link alone: they carry the account's
// token when there is one, and go without when none can be had.
TEST_F(DownloadRequestsTest, LinkRequestsCarryATokenOnlyWhenOneCanBeHad) {
  const auto sent = send_holiday();
  const std::string create = "POST /api/desktop/v1/downloads/create";

  // Opened while signed out and used again after the sign-in, so the same download is fetched with
  // and without a token.
  const std::string download = open_download(sent.slug);
  EXPECT_EQ(last(create)["authorization"], nullptr);
  ASSERT_TRUE(fetch_manifest(client(), nullptr, download, false).ok());
  const std::string manifest = "GET /api/desktop/v1/downloads/" + download + "/manifest";
  EXPECT_EQ(last(manifest)["authorization"], nullptr);

  sign_in();
  const std::string bearer = this->bearer();
  open_download(sent.slug);
  EXPECT_EQ(last(create)["authorization"], bearer);
  ASSERT_TRUE(fetch_manifest(client(), nullptr, download, false).ok());
  EXPECT_EQ(last(manifest)["authorization"], bearer);

  // Signed in, but the token has aged and its refresh answer cannot be read.
  clock().advance(kAccessTokenReuse + 1s);
  // The clock is now one second past the time for which a token is reused, so the next request
  // needs a refresh. The fault repeats without end because both requests below have to meet it;
  // after a single bad answer the second could refresh and carry a token again.
  admin().add_fault({{"path", "/api/desktop/v1/auth/refresh"}, {"malformed", true}, {"times", -1}});
  EXPECT_FALSE(open_download(sent.slug).empty());
  EXPECT_EQ(last(create)["authorization"], nullptr);
  const auto fetched = fetch_manifest(client(), nullptr, download, false);
  ASSERT_TRUE(fetched.ok()) << fetched.error().debug();
  EXPECT_EQ(last(manifest)["authorization"], nullptr);
}

TEST_F(DownloadRequestsTest, ManifestJoinsEveryPageInOrder) {
  const auto sent = send_holiday();
  const std::string download = open_download(sent.slug);
  struct Case {
    const char* name;
    bool renew;
    std::string request;
    Json body;  // as the service received it, for every page
  };
  const std::string path = "/api/desktop/v1/downloads/" + download;
  // The two ways of fetching differ in method, path and body: a plain manifest is a GET with
  // nothing in it, a renewal a POST with an empty object on every page. The joined result must be
  // the same.
  const Case cases[] = {
      {"manifest", false, "GET " + path + "/manifest", ""},
      {"renewal", true, "POST " + path + "/renew", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin().reset();
    const auto got = fetch_manifest(client(), nullptr, download, c.renew);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(paths_of(got->files),
              (std::vector<std::string>{"a.txt", "b.txt", "dir/c.txt", "dir/d.txt", "e.txt"}));
    EXPECT_EQ(got->download_id, download);
    EXPECT_EQ(got->title, "Holiday");
    ASSERT_TRUE(got->transfer.has_value());
    EXPECT_EQ((*got->transfer)["slug"], sent.slug);
    EXPECT_TRUE(got->expires_at.has_value());
    // The joined manifest is complete, so no cursor may be left for a caller to follow.
    EXPECT_FALSE(got->next_cursor.has_value());

    EXPECT_EQ(admin().requests(c.request), 3u);
    // This is the third page's request, so it must have a cursor as well as the paged flag.
    const Json seen = last(c.request);
    EXPECT_EQ(seen["params"]["paged"], "1");
    EXPECT_TRUE(seen["params"].contains("cursor"));
    EXPECT_EQ(seen["body"], c.body);
  }
}

TEST_F(DownloadRequestsTest, ManifestPageShapes) {
  const auto created = create_download(client(), nullptr, {.slug = send_holiday().slug});
  ASSERT_TRUE(created.ok()) << created.error().text();
  ASSERT_TRUE(created->manifest && created->manifest->next_cursor);
  const std::string download = created->download_id;
  // Leads from page one to page two. The last row puts it into the third page's answer, by which
  // time the client has already followed it once.
  const std::string first_cursor = *created->manifest->next_cursor;
  struct Case {
    const char* name;
    Json fault;        // what replaces or changes the first page
    std::string want;  // "id, title:" and the files' paths, or the error
  };
  auto replaced_by = [](const Json& body) {
    return Json{{"path", kManifestPaths}, {"status", 200}, {"body", body}};
  };
  // A page may come bare or wrapped in "manifest". When wrapped, only the inside counts, so the
  // outer id "a" is lost and the summary says "no id". In the second row the fault skips page one
  // and changes the two after it; id and title must still be those of page one.
  const Case cases[] = {
      {"fields beside a wrapped page are ignored",
       replaced_by({{"downloadId", "a"}, {"manifest", {{"files", Json::array()}}}}),
       "no id, no title:"},
      {"later pages give only their files",
       {{"path", kManifestPaths},
        {"skip", 1},
        {"times", 2},
        {"setFields", {{"downloadId", "other"}, {"title", "Later"}}}},
       download + ", Holiday: a.txt b.txt dir/c.txt dir/d.txt e.txt"},
      {"a null page", replaced_by({{"manifest", nullptr}}),
       "unexpected manifest response: invalid type: null, expected struct Manifest"},
      {"a file without url", replaced_by({{"files", {{{"fileName", "a"}, {"sizeBytes", 1}}}}}),
       "unexpected manifest response: missing field `url`"},
      {"a page that repeats the first cursor",
       {{"path", kManifestPaths}, {"skip", 2}, {"setFields", {{"nextCursor", first_cursor}}}},
       "server repeated a manifest cursor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin().reset();
    admin().add_fault(c.fault);
    const auto got = fetch_manifest(client(), nullptr, download, false);
    // No flag says whether a row should fail: an unexpected error or an unexpected success gives a
    // text that differs from the wanted one either way.
    if (!got.ok()) {
      EXPECT_EQ(got.error().text(), c.want);
      continue;
    }
    // Builds the text that the table compares: no id, no title and no files give "no id, no
    // title:", and each file adds a space and its path.
    std::string seen = got->download_id.value_or("no id") + ", " + got->title.value_or("no title");
    seen += ":";
    for (const std::string& path : paths_of(got->files)) seen += " " + path;
    EXPECT_EQ(seen, c.want);
  }

  // A page that is no JSON at all is full of presigned URLs: none reaches the message.
  admin().reset();
  admin().add_fault({{"path", kManifestPaths}, {"malformed", true}});
  const auto got = fetch_manifest(client(), nullptr, download, false);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().text(), HasSubstr("unexpected response from /api/desktop/v1/downloads/" +
                                            download + "/manifest?paged=1: "));
  EXPECT_THAT(got.error().text(), Not(HasSubstr("body:")));
}

// A service that never stops paging is followed only so far: the counts of pages and
// files have a ceiling (here small ones; the service's five files come in three pages).
TEST_F(DownloadRequestsTest, ManifestStopsAtItsPageAndFileCeilings) {
  const std::string download = open_download(send_holiday().slug);
  const std::string request = "GET /api/desktop/v1/downloads/" + download + "/manifest";
  // Every answer has a fresh cursor and no files. The file count stays at zero, so the page
  // ceiling alone can end the paging.
  const Json endless = {{"path", kManifestPaths},
                        {"times", -1},
                        {"status", 200},
                        {"body", {{"files", Json::array()}}},
                        {"cursorChain", true}};
  struct Case {
    const char* name;
    std::optional<Json> fault;
    PagingLimits limits;
    std::string want;  // "" for the whole manifest
    std::uint64_t want_requests;
  };
  // Both ceilings are inclusive: 3 pages with 5 files pass limits of 3 and 5. With 2 pages allowed
  // the third is never requested, hence 2 requests. With 4 files allowed the running count goes 2,
  // 4, 5, so the third page has to arrive before the limit is broken.
  const Case cases[] = {
      {"at both ceilings", std::nullopt, {.max_pages = 3, .max_entries = 5}, "", 3},
      {"one page too many",
       std::nullopt,
       {.max_pages = 2, .max_entries = 5},
       "manifest has more than 2 pages",
       2},
      {"one file too many",
       std::nullopt,
       {.max_pages = 3, .max_entries = 4},
       "manifest has more than 4 files",
       3},
      {"new cursors for ever",
       endless,
       {.max_pages = 50, .max_entries = 5},
       "manifest has more than 50 pages",
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin().reset();
    if (c.fault) admin().add_fault(*c.fault);
    const auto got = fetch_manifest(client(), nullptr, download, false, c.limits);
    EXPECT_EQ(admin().requests(request), c.want_requests);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->files.size(), 5u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), CoreError::other(c.want));
    }
  }
}

// A cancel is seen before the next page, even while the service keeps paging.
TEST_F(DownloadRequestsTest, ManifestPagingEndsAtACancel) {
  const std::string download = open_download(send_holiday().slug);
  const std::string request = "GET /api/desktop/v1/downloads/" + download + "/manifest";
  admin().reset();
  admin().add_fault({{"path", kManifestPaths},
                     {"times", -1},
                     {"status", 200},
                     {"body", {{"files", Json::array()}}},
                     {"cursorChain", true}});
  CancelFlag cancel;
  std::thread canceller([&] {
    // EXPECT lets the thread go on to the cancel even if the wait fails, so the fetch is still
    // told to stop.
    EXPECT_TRUE(testing::wait_until([&] { return admin().requests(request) >= 3; }, 60s,
                                    "three manifest pages"));
    cancel.cancel();
  });
  const auto got = fetch_manifest(client(), &cancel, download, false);
  // Joined before the first ASSERT: returning from the test with the thread still joinable would
  // end the whole program.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(CoreError::Kind::Cancelled)) << got.error().debug();
  // A lower bound, since more pages may go out between the moment the third is counted and the
  // moment the cancel is seen.
  EXPECT_GE(admin().requests(request), 3u);
}

TEST_F(DownloadRequestsTest, RateLimitedPagesWaitThirtySecondsPerRetry) {
  const std::string download = open_download(send_holiday().slug);
  const std::string request = "GET /api/desktop/v1/downloads/" + download + "/manifest";
  auto answering = [](int status, int times, int skip = 0) {
    return Json{{"path", kManifestPaths}, {"status", status}, {"times", times}, {"skip", skip}};
  };
  struct Case {
    const char* name;
    std::vector<Json> faults;
    int want_status;  // of the Api error; 0: the whole manifest
    std::uint64_t want_requests;
    Duration want_wait;
  };
  // Each retry waits 30 seconds and a page gets three of them. Four 429s therefore cost 4 requests
  // but 3 waits, 90 seconds, and the last 429 is returned. In the two-page row the second fault
  // lets page one's good answer pass: 2 refusals, page one, 3 refusals, pages two and three make 8
  // requests and 5 waits, 150 seconds. Five retries in all exceed three, so the count must be kept
  // per page. A 503 is not retried.
  const Case cases[] = {
      {"two 429s", {answering(429, 2)}, 0, 2 + 3, 60s},
      {"three 429s", {answering(429, 3)}, 0, 3 + 3, 90s},
      {"four 429s", {answering(429, 4)}, 429, 4, 90s},
      // The count starts again on every page.
      {"two on the first page, three on the second",
       {answering(429, 2), answering(429, 3, 1)},
       0,
       2 + 3 + 3,
       150s},
      {"a 503", {answering(503, 1)}, 503, 1, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin().reset();
    for (const Json& fault : c.faults) admin().add_fault(fault);
    const MonoTime start = clock().now();
    const auto got = fetch_manifest(client(), nullptr, download, false);
    // Exact equality works because only the client's own waits move this clock during the fetch.
    EXPECT_EQ(clock().now() - start, c.want_wait);
    EXPECT_EQ(admin().requests(request), c.want_requests);
    if (c.want_status != 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), CoreError::Kind::Api);
      EXPECT_EQ(got.error().status(), c.want_status);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->files.size(), 5u);
    }
  }
}

}  // namespace
}  // namespace pelmar::core
