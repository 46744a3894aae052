/*
 * Checks which failures leave an upload session in place for another try. Each error in the table
 * is put to keeps_upload_session twice: with false the answer must match the table, with true it
 * must be to keep the session.
 */
#include "upload/upload_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar::core {
namespace {

TEST(KeepsUploadSessionTest, KeepsWhatARetryCanFinishAndDropsTheRest) {
  struct Case {
    std::string name;
    CoreError error;
    bool want;
  };
  // Status and code count together for 400 and 422: TRANSACTIONAL_EMAIL_DISABLED keeps the session
  // under 422 but not under 400. A 403 keeps it even with the made-up code ANY.
  const std::vector<Case> cases = {
      {"expiry refused", CoreError::api(400, "INVALID_EXPIRY", ""), true},
      {"e-mail disabled", CoreError::api(422, "TRANSACTIONAL_EMAIL_DISABLED", ""), true},
      {"forbidden", CoreError::api(403, "ANY", ""), true},
      {"gone", CoreError::api(410, "GONE", ""), true},
      {"unavailable", CoreError::api(503, "X", ""), true},
      {"network", CoreError::network("reset"), true},
      {"options code under the wrong status", CoreError::api(422, "FINALIZE_OPTIONS_INVALID", ""),
       false},
      {"e-mail code under the wrong status",
       CoreError::api(400, "TRANSACTIONAL_EMAIL_DISABLED", ""), false},
      {"not found", CoreError::api(404, "NOT_FOUND", ""), false},
      {"other", CoreError::other("boom"), false},
      {"cancelled", CoreError::cancelled(), false},
      {"signed out", CoreError::unauthenticated(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keeps_upload_session(false, c.error), c.want);
    // Once the finalize may have run, nothing is ever aborted.
    EXPECT_TRUE(keeps_upload_session(true, c.error));
  }
}

}  // namespace
}  // namespace pelmar::core
