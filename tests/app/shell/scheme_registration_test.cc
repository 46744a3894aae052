/*
 * Registers the pelmar URL scheme in a temporary applications folder and checks the desktop entry
 * and the programs run after it. The fixture puts shell scripts in place of the two desktop
 * programs on PATH, and each appends its name and arguments to one log, so the log shows what ran
 * and in which order. Tests write an entry beforehand or reinstall a script, call
 * register_url_scheme(), then compare the entry and the log.
 */
#include "shell/scheme_registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/launch_record_support.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

using core::testing::put_file;
using core::testing::read_file;
using core::testing::TempDir;

constexpr const char* kEntry = "pelmar-handler.desktop";

// Stand-ins for the two desktop programs, found through PATH; each logs its arguments.
class SchemeRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"update-desktop-database", "xdg-mime"}) install(program);
  }

  // `first` goes at the start of its script.
  void install(const std::string& program, const std::string& first = "") {
    // `$*` joins the arguments with spaces when the script runs, giving a line such as `xdg-mime
    // default pelmar-handler.desktop x-scheme-handler/pelmar`. Appending keeps both programs'
    // lines in the order they ran. `first` comes before the echo, so a script held up there logs
    // nothing.
    put_file(bin_ / program,
             "#!/bin/sh\n" + first + "echo \"" + program + " $*\" >> '" + log_.string() + "'\n",
             0755);
  }

  SchemeTarget target(std::optional<std::filesystem::path> appimage = std::nullopt) const {
    return SchemeTarget{"/opt/pelmar/pelmar", std::move(appimage), apps_};
  }
  std::string log() const {
    return std::filesystem::exists(log_) ? read_file(log_) : std::string();
  }
  std::string ran_both() const {
    return "update-desktop-database " + apps_.string() + "\nxdg-mime default " + kEntry +
           " x-scheme-handler/pelmar\n";
  }

  // log_ and apps_ are built from this member, so it has to be declared before them.
  TempDir dir_;
  std::filesystem::path log_ = dir_ / "log";
  // Not created by the fixture: a test that needs an entry beforehand makes the folder itself.
  std::filesystem::path apps_ = dir_ / "share/applications";
  testing::StandInPath bin_;
};

TEST_F(SchemeRegistrationTest, WritesAFreshEntryAndRunsBothPrograms) {
  ASSERT_TRUE(register_url_scheme(target()));
  EXPECT_EQ(read_file(apps_ / kEntry),
            "[Desktop Entry]\nType=Application\nName=pelmar\nExec=\"/opt/pelmar/pelmar\" %u\n"
            "Terminal=false\nMimeType=x-scheme-handler/pelmar\nNoDisplay=true\n");
  EXPECT_EQ(log(), ran_both());
}

TEST_F(SchemeRegistrationTest, AnUpToDateEntryIsNotRewrittenButTheProgramsRunAgain) {
  std::filesystem::create_directories(apps_);
  // It lacks Type and Name and lists another type too, yet counts as up to date because Exec and
  // the scheme's type already match.
  const std::string kept =
      "# mine\n[Desktop Entry]\nExec=\"/opt/pelmar/pelmar\" %u\nMimeType=text/plain;x-scheme-handler/pelmar;\n";
  put_file(apps_ / kEntry, kept, 0644);
  ASSERT_TRUE(register_url_scheme(target()));
  EXPECT_EQ(read_file(apps_ / kEntry), kept);
  EXPECT_EQ(log(), ran_both());
}

TEST_F(SchemeRegistrationTest, UpdatesMimeTypeAndExecAndKeepsEverythingElse) {
  std::filesystem::create_directories(apps_);
  put_file(apps_ / kEntry,
           "[Desktop Entry]\nName=Mine\nExec=/old/path %u\nMimeType=text/plain;\n\n[Other]\nKey=v\n",
           0644);
  // With an AppImage given, Exec names it and not the executable. The scheme's type is put ahead
  // of the `text/plain` already there.
  ASSERT_TRUE(register_url_scheme(target("/home/u/Pelmar.AppImage")));
  EXPECT_EQ(read_file(apps_ / kEntry),
            "[Desktop Entry]\nName=Mine\nExec=\"/home/u/Pelmar.AppImage\" %u\n"
            "MimeType=x-scheme-handler/pelmar;text/plain;\n\n[Other]\nKey=v\n");
}

TEST_F(SchemeRegistrationTest, AFileWithoutTheEntryGroupIsLeftAlone) {
  std::filesystem::create_directories(apps_);
  put_file(apps_ / kEntry, "[Other]\nKey=v\n", 0644);
  // Having no group to edit is not a failure: the call succeeds and both programs still run.
  ASSERT_TRUE(register_url_scheme(target()));
  EXPECT_EQ(read_file(apps_ / kEntry), "[Other]\nKey=v\n");
  EXPECT_EQ(log(), ran_both());
}

TEST_F(SchemeRegistrationTest, ExecQuotesAndEscapesTheLaunchTarget) {
  // Inside the quotes `"`, a backtick, `$` and the backslash each gain a backslash, and `%` is
  // doubled so that it does not read as a field code. The real code `%u` stays outside the quotes.
  EXPECT_EQ(scheme_exec_line("/opt/my app/a\"b`c$d\\e%f"),
            "\"/opt/my app/a\\\"b\\`c\\$d\\\\e%%f\" %u");
  ASSERT_TRUE(register_url_scheme(target("/opt/my app/x$y")));
  // The key file adds its own escaping of the backslash.
  EXPECT_NE(read_file(apps_ / kEntry).find("Exec=\"/opt/my app/x\\\\$y\" %u\n"), std::string::npos)
      << read_file(apps_ / kEntry);
}

// Each program is done with once it exits, though a process that it left behind holds its
// streams for far longer: start-up never waits for that one.
TEST_F(SchemeRegistrationTest, EachProgramIsDoneWithOnceItExitsWhateverItLeftBehind) {
  testing::LeftBehind left;
  for (const char* program : {"update-desktop-database", "xdg-mime"}) {
    install(program, left.start_line());
  }
  // Starts as an error, so a call that never assigns it cannot pass for a success.
  core::Status registered = core::CoreError::other("not returned");
  EXPECT_TRUE(testing::returns_while_left_behind(
      left, [&] { registered = register_url_scheme(target()); }));
  EXPECT_TRUE(registered) << registered.error().debug();
  EXPECT_EQ(log(), ran_both());
}

// A tool that never exits holds nobody up: it is ended with what it started, at its
// bound, a line names it, and the registration stops there.
TEST_F(SchemeRegistrationTest, AToolThatNeverExitsIsEndedAtItsBound) {
  const std::filesystem::path pids = dir_ / "pids";
  install("update-desktop-database",
          "/bin/sleep 600 &\necho $! $$ > '" + pids.string() + "'\nwait\n");
  // Has to exist before the call, since it keeps only the lines written while it lives.
  const testing::RoutedLines lines;
  core::Status registered = core::CoreError::other("not returned");
  ASSERT_TRUE(testing::returns_in_time(
      [&] { registered = register_url_scheme(target(), std::chrono::milliseconds(200)); },
      testing::end_recorded(pids)));
  const std::string ended = "update-desktop-database did not exit within 200 ms and was ended";
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().text(), ended);
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[pelmar] " + ended});
  EXPECT_TRUE(testing::wait_until_gone(testing::wait_for_pids(pids, 2)));
  EXPECT_EQ(log(), "");  // the stand-in logs after its wait; xdg-mime never ran
}

TEST_F(SchemeRegistrationTest, StopsWhenTheDatabaseProgramCannotStart) {
  std::filesystem::remove(bin_ / "update-desktop-database");
  EXPECT_FALSE(register_url_scheme(target()));
  // The entry is written before the programs run, and it stays when they fail.
  EXPECT_TRUE(std::filesystem::exists(apps_ / kEntry));
  EXPECT_EQ(log(), "");
}

TEST_F(SchemeRegistrationTest, AnExecutableNameThatReadsAsAnOptionIsRefused) {
  // The file name is `-x`. The refusal comes before anything is written, so not even the
  // applications folder appears.
  EXPECT_FALSE(register_url_scheme(SchemeTarget{"/opt/-x", std::nullopt, apps_}));
  EXPECT_FALSE(std::filesystem::exists(apps_));
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace pelmar::app
