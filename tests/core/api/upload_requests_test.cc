/*
 * Runs the upload request functions against the development service and checks both what they
 * return and what the service saw on the wire: path, authorization and exact body text. An upload
 * goes through creating a transfer, registering a file, asking for a plan, sending the bytes to
 * storage and completing, with each step using ids or tokens from earlier ones. Creating needs the
 * account's access token; the later calls carry the transfer's sender token. Tests inject faults
 * through the admin API to show how bad plans and 429 answers are handled.
 */
#include "api/upload_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

#include "api/session.h"
#include "base/cancel_flag.h"
#include "base/crc32.h"
#include "base/url.h"
#include "core/api/client_rig_support.h"
#include "settings/transfer_limits.h"
#include "support/scoped_env.h"

namespace pelmar::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::status_of;

// The tests rely on these exact five bytes: the literal sizes 5 and "5" are its length, and
// 3610a686 in the expected bodies is its CRC-32. Changing the text means changing all of those.
constexpr char kContent[] = "hello";

std::string bearer(const std::string& token) { return "Bearer " + token; }

// The helpers below record a failure and then return an empty value instead of stopping, because
// an ASSERT cannot be used in a function that returns a value. A test that goes on after a failed
// helper therefore works with empty ids, and the first reported failure is the one to look at.
class UploadRequestsTest : public testing::DevServiceClientTest {
 protected:
  // A storage PUT of `bytes` as the upload engine sends it; answers the ETag.
  std::string put_object(const std::string& url, const RequiredHeaders& headers,
                         const std::string& bytes) {
    const Result<Url> parsed = Url::parse(url);
    if (!parsed) {
      ADD_FAILURE() << "storage URL " << url << ": " << parsed.error().text();
      return "";
    }
    // The HTTP client takes the target without scheme and host, so path and query are joined again
    // here. The query must come along because a presigned URL keeps its signature there; without a
    // query no "?" is added.
    const std::string target = parsed->path() + (parsed->query() ? "?" + *parsed->query() : "");
    // The connection goes to the development service whatever host the URL names, so only storage
    // URLs served by that process work here.
    httplib::Client http(service().base_url());
    const auto res = http.Put(target, httplib::Headers(headers.begin(), headers.end()), bytes,
                              "application/octet-stream");
    // A missing answer is tested first, since reading the status of an empty result would be
    // invalid. The message below makes the same distinction.
    if (!res || res->status != 200) {
      ADD_FAILURE() << "PUT " << url << ": "
                    << (res ? std::to_string(res->status) + " " + res->body : "no answer");
      return "";
    }
    return res->get_header_value("ETag");
  }

  // A signed-in account's new transfer.
  CreateTransferResp new_transfer(const std::string& creation_id) {
    // Creating a transfer needs an access token, so the sign-in has to come before it.
    sign_in();
    auto created = request_create_transfer(client(), creation_id);
    // The streamed text is only evaluated when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(created.ok()) << created.error().text();
    return created ? *created : CreateTransferResp{};
  }

  // A registered file of kContent's size and its upload plan on `target`; the CRC-32
  // is declared only with `with_crc`, which makes the service plan a single PUT.
  UploadPlan start_upload(const CreateTransferResp& transfer, const UploadTarget& target,
                          const std::string& name, bool with_crc) {
    // The array size counts the terminating zero, so 6 - 1 gives the file size 5. The ids are
    // built from the name: "open.txt" gives "file-open.txt" and "plan-open.txt", which keeps two
    // uploads in one transfer apart.
    const FileRegistration file{"file-" + name, name, sizeof(kContent) - 1};
    EXPECT_TRUE(
        request_register_file(client(), nullptr, transfer.transfer_id, transfer.sender_token, file)
            .ok());
    // The plan request names the file id that was registered just above, so the registration has
    // to come first.
    UploadInitRequest init{transfer.transfer_id, name, file.size, "plan-" + name, file.file_id};
    if (with_crc) init.crc32 = crc32_of(kContent);
    auto plan = request_upload_init(client(), nullptr, target, init);
    EXPECT_TRUE(plan.ok()) << plan.error().text();
    return plan ? *plan : UploadPlan{};
  }
};

// Follows one file through the whole desktop route. Desktop upload paths do not name the transfer,
// so the init body has to carry transferId, and the sender token authorizes each upload call.
TEST_F(UploadRequestsTest, DesktopRouteFromCreationToFinalize) {
  sign_in();
  // Fetched before the transfer is created so that the header the service saw can be compared with
  // the same token.
  const std::string access = access_token(client(), nullptr).value();
  const auto created = request_create_transfer(client(), "creation-1");
  ASSERT_TRUE(created.ok()) << created.error().text();
  Json seen = admin().last_request("POST /api/desktop/v1/transfers");
  EXPECT_EQ(seen["authorization"], bearer(access));
  EXPECT_EQ(seen["body"], R"({"creationRequestId":"creation-1"})");
  const std::string sender = created->sender_token;

  // Registration goes to the transfer's own path even on the desktop route, and from here on the
  // sender token takes the place of the access token. The size 5 travels as the string "5".
  const auto registered = request_register_file(client(), nullptr, created->transfer_id, sender,
                                                {"file-1", "dir/a.txt", 5});
  ASSERT_TRUE(registered.ok()) << registered.error().text();
  EXPECT_EQ(registered->file_id, "file-1");
  seen = admin().last_request("POST /api/transfers/" + created->transfer_id + "/files");
  EXPECT_EQ(seen["authorization"], bearer(sender));
  EXPECT_EQ(seen["body"], R"({"fileId":"file-1","name":"dir/a.txt","size":"5"})");

  const UploadTarget target{UploadTarget::Desktop{sender}};
  const auto plan = request_upload_init(
      client(), nullptr, target,
      {created->transfer_id, "dir/a.txt", 5, "plan-1", "file-1", crc32_of(kContent)});
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  seen = admin().last_request("POST /api/desktop/v1/uploads/init");
  EXPECT_EQ(seen["authorization"], bearer(sender));
  // Bodies are compared as text, so the alphabetical key order matters as much as the values. The
  // whole-file CRC-32 is sent as eight hexadecimal digits, unlike the Base64 form used for part
  // checksums.
  EXPECT_EQ(seen["body"], R"({"crc32":"3610a686","fileId":"file-1","fileName":"dir/a.txt",)"
                          R"("fileSize":"5","planRequestId":"plan-1","supportsDirectUpload":true,)"
                          R"("transferId":")" +
                              created->transfer_id + R"("})");
  // The layout holds one of several plan kinds, and get_if gives null for the others. Since the
  // request declared a CRC-32, a single PUT is expected; the ASSERT guards the pointer used below.
  const auto* single = std::get_if<SinglePut>(&plan->layout);
  ASSERT_NE(single, nullptr);
  ASSERT_TRUE(single->upload_url.has_value());

  const std::string status_request = "GET /api/desktop/v1/uploads/" + plan->upload_id + "/status";
  // Asked before any bytes are sent, so this reads the plan back while the upload is still open.
  // The last argument is the file size that the answer is checked against.
  const auto pending = upload_status(client(), nullptr, target, plan->upload_id, 5);
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  EXPECT_EQ(pending->upload_id, plan->upload_id);
  EXPECT_EQ(admin().last_request(status_request)["authorization"], bearer(sender));

  // The ETag is not needed, because a single PUT is completed with an empty part list. A failed
  // PUT is already recorded inside the helper.
  put_object(*single->upload_url, single->required_headers, kContent);
  ASSERT_TRUE(
      request_upload_complete(client(), nullptr, target, plan->upload_id, {}, crc32_of(kContent))
          .ok());
  seen = admin().last_request("POST /api/desktop/v1/uploads/" + plan->upload_id + "/complete");
  EXPECT_EQ(seen["authorization"], bearer(sender));
  EXPECT_EQ(seen["body"], R"({"crc32":"3610a686","parts":[]})");

  // Only now may the status say "completed": the bytes must be in storage and the complete call
  // accepted.
  const auto done = upload_status(client(), nullptr, target, plan->upload_id, 5);
  ASSERT_TRUE(done.ok()) << done.error().text();
  ASSERT_TRUE(done->status.has_value());
  EXPECT_EQ(*done->status, "completed");

  // The JSON given by the caller goes out as the request body unchanged, while the transfer id is
  // in the path and the token in the header.
  const auto finalized =
      request_finalize(client(), created->transfer_id, sender, Json{{"title", "Holiday"}});
  ASSERT_TRUE(finalized.ok()) << finalized.error().text();
  EXPECT_FALSE(finalized->url.empty());
  seen = admin().last_request("POST /api/transfers/" + created->transfer_id + "/finalize");
  EXPECT_EQ(seen["authorization"], bearer(sender));
  EXPECT_EQ(seen["body"], R"({"title":"Holiday"})");
}

// Covers the other target kind and the other plan kind together: web paths below the transfer, and
// a multipart upload with signing, PUT and ETag.
TEST_F(UploadRequestsTest, WebRouteNamesTheTransferInEveryPath) {
  const CreateTransferResp transfer = new_transfer("creation-web");
  const UploadTarget target{UploadTarget::Web{transfer.transfer_id, transfer.sender_token}};
  const std::string base = "/api/transfers/" + transfer.transfer_id + "/uploads";
  ASSERT_EQ(*uploads_base_path(target), base);

  // No CRC-32 up front and no file id: the body leaves both keys out.
  ASSERT_TRUE(request_register_file(client(), nullptr, transfer.transfer_id, transfer.sender_token,
                                    {"file-a", "a.txt", 5})
                  .ok());
  const auto plan = request_upload_init(
      client(), nullptr, target, {transfer.transfer_id, "a.txt", 5, "plan-a", "", std::nullopt});
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  Json seen = admin().last_request("POST " + base);
  EXPECT_EQ(seen["authorization"], bearer(transfer.sender_token));
  EXPECT_EQ(seen["body"], R"({"fileName":"a.txt","fileSize":"5","planRequestId":"plan-a",)"
                          R"("supportsDirectUpload":true,"transferId":")" +
                              transfer.transfer_id + R"("})");
  // With no CRC-32 declared the service plans parts instead of a single PUT. Five bytes fit into
  // one part, so part_count is 1 and one signed URL is enough below.
  const auto* multipart = std::get_if<Multipart>(&plan->layout);
  ASSERT_NE(multipart, nullptr);
  EXPECT_EQ(multipart->part_count, 1u);

  const std::string checksum = crc32_base64(crc32_of(kContent));
  // Part numbers start at 1, not 0.
  const PartChecksum batch[] = {{1, checksum}};
  const auto signed_parts = sign_parts(client(), nullptr, target, plan->upload_id, batch);
  ASSERT_TRUE(signed_parts.ok()) << signed_parts.error().text();
  ASSERT_EQ(signed_parts->urls.size(), 1u);
  EXPECT_EQ(signed_parts->urls[0].part_number, 1u);
  seen = admin().last_request("POST " + base + "/" + plan->upload_id + "/parts");
  EXPECT_EQ(seen["authorization"], bearer(transfer.sender_token));
  // The body names the part twice, once in the plain partNumbers list and once with its checksum
  // in parts; both are built from the same batch.
  EXPECT_EQ(seen["body"], R"({"partNumbers":[1],"parts":[{"checksumCrc32":")" + checksum +
                              R"(","partNumber":1}]})");

  const SignedPartUrl& part = signed_parts->urls[0];
  // The headers that came with the signed URL must go out with the PUT. The ETag is kept because
  // the complete call has to return it for this part number.
  const std::string etag = put_object(part.url, part.required_headers, kContent);
  const PartEtag parts[] = {{1, etag, checksum}};
  ASSERT_TRUE(
      request_upload_complete(client(), nullptr, target, plan->upload_id, parts, crc32_of(kContent))
          .ok());
  seen = admin().last_request("POST " + base + "/" + plan->upload_id + "/complete");
  // An HTTP ETag normally has double quotes as part of its value, so dump() is used to escape
  // them. Pasting the raw value between quotes would give a different text from the body sent.
  EXPECT_EQ(seen["body"], R"({"crc32":"3610a686","parts":[{"checksumCrc32":")" + checksum +
                              R"(","etag":)" + Json(etag).dump() + R"(,"partNumber":1}]})");
  const auto done = upload_status(client(), nullptr, target, plan->upload_id, 5);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(admin().requests("GET " + base + "/" + plan->upload_id + "/status"), 1u);
}

// Two uploads in one transfer take opposite ends: "open.txt" is aborted while unfinished, and
// "done.txt" is completed, so that a later abort of it must be refused.
TEST_F(UploadRequestsTest, AbortDrainsTheAnswerWithoutADiagnosticLine) {
  const CreateTransferResp transfer = new_transfer("creation-abort");
  const UploadTarget target{UploadTarget::Web{transfer.transfer_id, transfer.sender_token}};
  const UploadPlan open = start_upload(transfer, target, "open.txt", false);
  const UploadPlan done = start_upload(transfer, target, "done.txt", true);
  const auto* single = std::get_if<SinglePut>(&done.layout);
  ASSERT_NE(single, nullptr);
  put_object(single->upload_url.value_or(""), single->required_headers, kContent);

  // Results and captured lines are declared outside the block and checked after it. A failed
  // ASSERT returns from the test, and inside the block it could leave stderr captured.
  Status aborted;
  Status completed;
  std::string abort_lines;
  std::string complete_lines;
  {
    // Diagnostics are switched on for the block, or an empty abort output would prove nothing.
    const testing::ScopedEnv diagnostics("PELMAR_UPLOAD_DIAGNOSTICS", "1");
    ::testing::internal::CaptureStderr();
    // Each call has its own capture, and reading it ends it, so the two outputs cannot mix.
    aborted = abort_upload(client(), target, open.upload_id);
    abort_lines = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    // This call is the control: its line shows that diagnostics do reach stderr, which gives the
    // empty output of the abort its meaning.
    completed =
        request_upload_complete(client(), nullptr, target, done.upload_id, {}, crc32_of(kContent));
    complete_lines = ::testing::internal::GetCapturedStderr();
  }

  ASSERT_TRUE(aborted.ok()) << aborted.error().text();
  EXPECT_EQ(abort_lines, "");
  ASSERT_TRUE(completed.ok()) << completed.error().text();
  EXPECT_THAT(complete_lines, HasSubstr(R"("operation":"complete")"));
  const std::string item = "/api/transfers/" + transfer.transfer_id + "/uploads/" + open.upload_id;
  EXPECT_EQ(admin().last_request("DELETE " + item)["authorization"], bearer(transfer.sender_token));

  // The aborted upload is gone for good; an abort the service refuses is its Api error.
  const Result<UploadPlan> gone = upload_status(client(), nullptr, target, open.upload_id, 5);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().status(), 410);
  // The service answers 409 for the completed upload, and abort_upload must hand that back with
  // its code instead of swallowing it.
  const Status refused = abort_upload(client(), target, done.upload_id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status(), 409);
  EXPECT_EQ(refused.error().code(), "UPLOAD_COMPLETED");
}

// The ids become path segments. An empty one leaves a gap, and "." and ".." are dot segments that
// URL handling may resolve away, so the request could reach another route. Each function must
// refuse them itself.
TEST_F(UploadRequestsTest, RefusesUnusableIdsBeforeSending) {
  const UploadTarget desktop{UploadTarget::Desktop{"st"}};
  const PartChecksum batch[] = {{1, "AAAAAA=="}};
  struct Case {
    std::string name;
    // The functions under test return different result types, so status_of brings them to one
    // Status and a single loop can check them all.
    std::function<Status()> send;
  };
  std::vector<Case> cases;
  // Three ids times eight calls give 24 cases. The lambdas run after this loop has ended, so they
  // copy id and web, which live for one round; desktop and batch outlive the loop and are captured
  // by reference.
  for (const std::string id : {"", ".", ".."}) {
    const UploadTarget web{UploadTarget::Web{id, "st"}};
    const std::string quoted = " '" + id + "'";
    cases.push_back(
        {"register, transfer" + quoted, [&, id] {
           return status_of(request_register_file(client(), nullptr, id, "st", {"f", "n", 1}));
         }});
    cases.push_back({"finalize, transfer" + quoted, [&, id] {
                       return status_of(request_finalize(client(), id, "st", Json::object()));
                     }});
    cases.push_back(
        {"web init, transfer" + quoted, [&, id, web] {
           return status_of(request_upload_init(client(), nullptr, web, {id, "n", 1, "p"}));
         }});
    cases.push_back({"web status, transfer" + quoted, [&, web] {
                       return status_of(upload_status(client(), nullptr, web, "up", 1));
                     }});
    cases.push_back({"status, upload" + quoted, [&, id] {
                       return status_of(upload_status(client(), nullptr, desktop, id, 1));
                     }});
    cases.push_back({"sign parts, upload" + quoted, [&, id] {
                       return status_of(sign_parts(client(), nullptr, desktop, id, batch));
                     }});
    cases.push_back({"complete, upload" + quoted, [&, id] {
                       return request_upload_complete(client(), nullptr, desktop, id, {}, 0);
                     }});
    cases.push_back(
        {"abort, upload" + quoted, [&, id] { return abort_upload(client(), desktop, id); }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status got = c.send();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), CoreError::other("Invalid resource id."));
  }
  // Together with the error text this proves that the refusal was local: the service recorded no
  // request at all.
  EXPECT_TRUE(admin().get("/__dev/stats")["requests"].empty());
}

// With nobody signed in there is no access token, so the call must fail on its own without asking
// the service.
TEST_F(UploadRequestsTest, CreateTransferNeedsASignIn) {
  const auto created = request_create_transfer(client(), "creation-1");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), CoreError::unauthenticated());
  EXPECT_TRUE(admin().get("/__dev/stats")["requests"].empty());
}

// Each fault changes one field of the status answer, which shows that the plan read back is
// checked just as one from init would have to be usable: right size, an id and readable fields.
TEST_F(UploadRequestsTest, PlansAreCheckedBeforeTheyReachTheCaller) {
  const CreateTransferResp transfer = new_transfer("creation-check");
  const UploadTarget target{UploadTarget::Desktop{transfer.sender_token}};
  // Declaring the CRC-32 gives a direct single PUT, whose directUpload object holds the fields
  // that the faults below alter.
  const UploadPlan plan = start_upload(transfer, target, "a.txt", true);
  const std::string status_path = "/api/desktop/v1/uploads/" + plan.upload_id + "/status";

  struct Case {
    const char* name;
    Json fault;
    std::string want;  // the error text starts with it
  };
  // The first case turns fileSize into 6 while the caller asks with 5, so the two disagree. The
  // third puts a boolean where a number or string belongs, and the reader's message follows the
  // request path.
  const Case cases[] = {
      {"a size the file does not have",
       {{"path", status_path}, {"setFields", {{"directUpload.fileSize", "6"}}}},
       "invalid direct R2 upload plan: response fileSize 6 does not match requested size 5"},
      {"a blank uploadId at the top level",
       {{"path", status_path}, {"setFields", {{"uploadId", " "}}}},
       "upload plan is missing uploadId"},
      {"an unreadable plan, told without its presigned URL",
       {{"path", status_path}, {"setFields", {{"directUpload.partSize", true}}}},
       "unexpected response from " + status_path +
           ": data did not match any variant of untagged enum V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin().add_fault(c.fault);
    const Result<UploadPlan> got = upload_status(client(), nullptr, target, plan.upload_id, 5);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(CoreError::Kind::Other));
    EXPECT_THAT(got.error().text(), ::testing::StartsWith(c.want));
    // The answer holds a presigned URL, so the error must not quote the body.
    EXPECT_THAT(got.error().text(), Not(HasSubstr("(body:")));
  }
}

// Both routes get the same 429 answer, and the wait that follows tells them apart. Only the
// desktop init may set the deadline that other uploads of this client also wait for.
TEST_F(UploadRequestsTest, OnlyTheDesktopInitPushesOutTheSharedBackOff) {
  const CreateTransferResp transfer = new_transfer("creation-429");
  struct Case {
    const char* name;
    UploadTarget target;
    std::string path;
    Duration want_wait;
  };
  // In this order: the web answer must find no deadline set yet.
  const Case cases[] = {
      {"web",
       {UploadTarget::Web{transfer.transfer_id, transfer.sender_token}},
       "/api/transfers/" + transfer.transfer_id + "/uploads",
       Duration::zero()},
      {"desktop",
       {UploadTarget::Desktop{transfer.sender_token}},
       "/api/desktop/v1/uploads/init",
       std::chrono::seconds(7)},
  };
  const CancelFlag cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is bound to the init path of this case, so it meets just the request made next.
    admin().add_fault({{"path", c.path}, {"status", 429}, {"headers", {{"Retry-After", "7"}}}});
    const auto plan =
        request_upload_init(client(), nullptr, c.target,
                            {transfer.transfer_id, "a.txt", 5, std::string("plan-") + c.name});
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().status(), 429);
    // The wait is measured on the rig's clock, by reading it before and after. Any deadline set by
    // the failed init shows up as time passed.
    const MonoTime before = rig().clock().now();
    ASSERT_TRUE(wait_for_backoff(client().limits().gates(), cancel).ok());
    const Duration waited = rig().clock().now() - before;
    // The window is one second wide: the web case must wait from 0 to under 1 second, the desktop
    // case from 7 to under 8.
    EXPECT_GE(waited, c.want_wait);
    EXPECT_LT(waited, c.want_wait + std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace pelmar::core
