/*
 * Drives start_upload from its JSON job to the end of the task, with the fixture supplying the
 * state, the host and the source files. An accepted job is answered with a task id at once, and
 * its outcome arrives as progress events that end in one terminal event. Refused jobs are answered
 * with text and must leave no new task and no progress. The refusals run from unreadable arguments
 * through an empty selection and a missing sign-in to those of the task registry.
 */
#include "shell/send_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "app/shell/transfer_rig_support.h"
#include "base/json.h"
#include "shell/transfer_commands.h"

namespace pelmar::app {
namespace {

using testing::args_text;
using testing::is_terminal_event;

std::string job_args(const core::Json& job) { return args_text({{"job", job}}); }

class StartUploadTest : public testing::TransferCommandsTest {};

TEST_F(StartUploadTest, ASendReportsItsProgressEndsOnceAndLeavesTheRegistry) {
  const std::string note = put_source("note.txt", "hello, recipient");
  const CommandAnswer answer =
      start_upload(state(), job_args({{"paths", {note}}, {"title", "Greetings"}}));
  const std::string task_id = task_id_of(answer);
  ASSERT_EQ(task_id.size(), 36u);

  const auto terminal = host().wait_for_terminal(task_id);
  // The events and the task count are read only after the workers have finished, so nothing can
  // still be added to them.
  host().join_workers();

  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ((*terminal)["phase"], "done") << terminal->dump();
  EXPECT_EQ((*terminal)["kind"], "upload");
  // `hello, recipient` is 16 bytes long.
  EXPECT_EQ((*terminal)["doneBytes"], 16);
  EXPECT_TRUE((*terminal)["link"].is_string());
  const std::vector<core::Json> events = progress_of(task_id);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["phase"], "preparing");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), is_terminal_event), 1);
  // Nothing follows the terminal event, so a page may stop listening once it has it.
  EXPECT_EQ(events.back(), *terminal);
  EXPECT_EQ(state().tasks->count(), 0u);
}

TEST_F(StartUploadTest, AFailingSendStillGetsItsIdAndEndsWithOneErrorEvent) {
  const std::string note = put_source("note.txt", "x");
  // The title's length is not checked by the command: the job is accepted, and the failure shows
  // up in the task.
  const CommandAnswer answer =
      start_upload(state(), job_args({{"paths", {note}}, {"title", std::string(100000, 't')}}));
  const std::string task_id = task_id_of(answer);

  const auto terminal = host().wait_for_terminal(task_id);
  host().join_workers();

  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ((*terminal)["phase"], "error");
  const std::vector<core::Json> events = progress_of(task_id);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), is_terminal_event), 1);
  EXPECT_EQ(state().tasks->count(), 0u);
}

TEST_F(StartUploadTest, TwoSendsOfTheSameSelectionGetTwoTasks) {
  const std::string note = put_source("note.txt", "same");
  // The first task is not awaited before the second starts, so an equal selection is neither
  // refused nor merged.
  const std::string first = task_id_of(start_upload(state(), job_args({{"paths", {note}}})));
  const std::string second = task_id_of(start_upload(state(), job_args({{"paths", {note}}})));
  EXPECT_NE(first, second);
  EXPECT_TRUE(host().wait_for_terminal(first).has_value());
  EXPECT_TRUE(host().wait_for_terminal(second).has_value());
}

// Refusals come before anything is registered, in the order the command tests them.
TEST_F(StartUploadTest, RefusalsLeaveNoTask) {
  const std::string note = put_source("note.txt", "x");
  struct Case {
    const char* name;
    bool signed_in;
    core::Json job;
    const char* want;
  };
  // The second row breaks two rules and gets the selection's refusal, so that test comes before
  // the sign-in. Rows that answer `not signed in` have passed the argument reading, which is how
  // the array form, the unknown key and the expiry of 4294967295, the largest 32-bit unsigned
  // number, are shown to be readable.
  const std::vector<Case> cases = {
      {"empty selection", true, {{"paths", core::Json::array()}}, "no files selected"},
      {"no paths at all, signed out", false, core::Json::object(), "no files selected"},
      {"signed out", false, {{"paths", {note}}}, "not signed in"},
      // The array form in field order is read (or the answer would be an argument error).
      {"array form, signed out",
       false,
       {{note}, nullptr, nullptr, nullptr, nullptr, core::Json::array(), 24},
       "not signed in"},
      {"unknown keys ignored", false, {{"paths", {note}}, {"colour", "red"}}, "not signed in"},
      {"largest expiry",
       false,
       {{"paths", {note}}, {"expiresInHours", 4294967295u}},
       "not signed in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing signs back in, so a row that needs the sign-in has to stand before the first
    // signed-out one.
    if (!c.signed_in) sign_out();
    const CommandAnswer answer = start_upload(state(), job_args(c.job));
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.text(), c.want);
    EXPECT_EQ(state().tasks->count(), 0u);
  }
  // Checked once after the loop, as the host is shared by all the rows.
  EXPECT_TRUE(host().progress_payloads().empty());
}

TEST_F(StartUploadTest, AnUnreadableJobIsTheFrameworksArgumentError) {
  const std::string note = put_source("note.txt", "x");
  // Each job is one step outside what is readable: 4294967296 is one above the largest expiry, and
  // the array has an eighth element where seven are accepted. A null `recipientEmails` is an
  // error, although the array form takes null for the four fields after the paths.
  const std::vector<core::Json> jobs = {
      {{"paths", nullptr}},
      {{"paths", {note}}, {"expiresInHours", 24.5}},
      {{"paths", {note}}, {"expiresInHours", -1}},
      {{"paths", {note}}, {"expiresInHours", 4294967296u}},
      {{"paths", {note}}, {"recipientEmails", nullptr}},
      {{note}, nullptr, nullptr, nullptr, nullptr, core::Json::array(), 24, "eighth"},
      "not a job",
  };
  for (const core::Json& job : jobs) {
    SCOPED_TRACE(job.dump());
    const CommandAnswer answer = start_upload(state(), job_args(job));
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.text().rfind("invalid args `job` for command `start_upload`: ", 0), 0u)
        << answer.text();
  }
  // With no `job` key at all the whole text is fixed, not just its prefix.
  EXPECT_EQ(start_upload(state(), "{}").text(),
            "invalid args `job` for command `start_upload`: command start_upload missing "
            "required key job");
  EXPECT_EQ(state().tasks->count(), 0u);
}

TEST_F(StartUploadTest, TheRegistrysRefusalsAreAnsweredUnchanged) {
  const std::string note = put_source("note.txt", "x");
  {
    // The guard blocks new transfers while it lives. The inner block ends it before the
    // registrations below, which need the registry open again.
    auto gate = state().tasks->begin_account_change();
    ASSERT_TRUE(std::holds_alternative<AccountChangeGuard>(gate));
    EXPECT_EQ(start_upload(state(), job_args({{"paths", {note}}})).text(),
              "An account change or update is in progress. Wait before starting a transfer.");
  }
  // Keeps the registrations alive: a dropped one would free its place and the limit would not be
  // reached.
  std::vector<TaskRegistration> held;
  for (std::size_t i = 0; i < TaskRegistry::kDefaultLimit; ++i) {
    auto registered = state().tasks->register_task("held-" + std::to_string(i));
    ASSERT_TRUE(std::holds_alternative<TaskRegistration>(registered));
    held.push_back(std::move(std::get<TaskRegistration>(registered)));
  }
  // The text spells out 64 while the loop uses kDefaultLimit, so the two have to change together.
  EXPECT_EQ(start_upload(state(), job_args({{"paths", {note}}})).text(),
            "too many active transfers (limit 64); wait for one to finish");
  // The refused start neither added a task nor pushed out a held one.
  EXPECT_EQ(state().tasks->count(), TaskRegistry::kDefaultLimit);
  EXPECT_TRUE(host().progress_payloads().empty());
}

}  // namespace
}  // namespace pelmar::app
