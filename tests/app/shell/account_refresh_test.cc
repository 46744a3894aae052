/*
 * Feeds literal JSON answers to read_account_answer() and checks which account fields come out.
 * One test compares the whole result as serialized text, the other checks only that storage is
 * absent when either of its two figures is unusable. The cases share no state, so rows can be
 * added or reordered freely.
 */
#include "shell/account_refresh.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace pelmar::app {
namespace {

// The fields of an account answer, written as a StoredUser so a table row compares one
// text.
std::string fields_text(const char* answer) {
  const AccountFields fields = read_account_answer(core::Json::parse(answer));
  const core::StoredUser user{.id = fields.id,
                              .email = fields.email,
                              .plan = fields.plan,
                              .subscription_plan = fields.subscription_plan,
                              .storage = fields.storage};
  // The expected texts rely on this compact form, its key order and absent fields being written as
  // null.
  return core::write_record(user, core::JsonStyle::Compact);
}

TEST(AccountAnswerTest, ReadsTheAccountObjectAndItsStorageFigures) {
  struct Case {
    const char* name;
    const char* answer;
    const char* want;
  };
  const Case cases[] = {
      {"user object with storage and no ceiling",
       R"({"user":{"id":"u1","email":"a@b.c","plan":"pro","subscriptionPlan":"pro-yearly",)"
       R"("storageBytesUsed":"1024","capacityBytes":null}})",
       R"({"id":"u1","email":"a@b.c","plan":"pro","subscriptionPlan":"pro-yearly",)"
       R"("storage":{"usedBytes":"1024","capacityBytes":null}})"},
      {"no user key: the top level is the account", R"({"email":"a@b.c","plan":"free"})",
       R"({"id":null,"email":"a@b.c","plan":"free","subscriptionPlan":null,"storage":null})"},
      {"plan only at the top level", R"({"plan":"team","user":{"email":"a@b.c","plan":7}})",
       R"({"id":null,"email":"a@b.c","plan":"team","subscriptionPlan":null,"storage":null})"},
      {"user null: nothing but the top-level plan",
       R"({"user":null,"plan":"free","email":"top@b.c"})",
       R"({"id":null,"email":null,"plan":"free","subscriptionPlan":null,"storage":null})"},
      {"answer not an object", R"(["a@b.c"])",
       R"({"id":null,"email":null,"plan":null,"subscriptionPlan":null,"storage":null})"},
      {"leading plus kept, ceiling given",
       R"({"email":"e","storageBytesUsed":"+5","capacityBytes":"18446744073709551615"})",
       R"({"id":null,"email":"e","plan":null,"subscriptionPlan":null,)"
       R"("storage":{"usedBytes":"+5","capacityBytes":"18446744073709551615"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fields_text(c.answer), c.want);
  }
}

TEST(AccountAnswerTest, MalformedStorageFiguresGiveNoStorage) {
  // The inner quotes matter: a bare 1024 is a JSON number and is rejected, while the string "1024"
  // is accepted above. The last value is 2^64, one more than the largest ceiling accepted there.
  const char* const used_values[] = {"1024", "-1",     "\"-1\"",   "\"+\"",
                                     "\"\"", "\"1 \"", "\"0x10\"", "\"18446744073709551616\""};
  for (const char* used : used_values) {
    SCOPED_TRACE(used);
    const std::string answer =
        std::string(R"({"email":"e","capacityBytes":null,"storageBytesUsed":)") + used + "}";
    EXPECT_FALSE(read_account_answer(core::Json::parse(answer)).storage.has_value());
  }
  // Null means no ceiling, but a number, a non-numeric string or a missing key discards the valid
  // used figure "1" too.
  const char* const capacities[] = {R"("capacityBytes":10)", R"("capacityBytes":"ten")", ""};
  for (const char* capacity : capacities) {
    SCOPED_TRACE(capacity);
    std::string answer = std::string(R"({"email":"e","storageBytesUsed":"1")");
    // The empty entry adds no comma, so the answer stays valid JSON without the key.
    if (*capacity != '\0') answer += std::string(",") + capacity;
    answer += "}";
    EXPECT_FALSE(read_account_answer(core::Json::parse(answer)).storage.has_value());
  }
}

}  // namespace
}  // namespace pelmar::app
