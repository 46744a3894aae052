// The real desktop program under a virtual display, with the bridge's check page, a
// private session bus with a Secret Service and the development service.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "api/stored_auth.h"
#include "gui/desktop_process_support.h"
#include "support/command_run.h"
#include "support/devservice_admin.h"
#include "support/devservice_process.h"
#include "support/hanging_tool.h"
#include "support/pelmar_dev_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app::testing {
namespace {

namespace fs = std::filesystem;
using core::testing::DevServiceAdmin;
using core::testing::DevServiceProcess;
using core::testing::PelmarDevProcess;
using core::testing::TempDir;

constexpr const char* kEmail = "gui@example.com";
constexpr const char* kPassword = "gui-password";
constexpr std::string_view kProbeFlag = "--pelmar-internal-release-probe-rpm-updater-authority";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void put_text(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

std::string receive_link(std::string_view scenario, std::string_view argument) {
  std::string link = "pelmar://receive?link=" + std::string(scenario) + "&token=";
  for (const char c : argument) {
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
    link += escaped;
  }
  return link;
}

// Saves the screenshot that the page driver's "shot: <name> <#rrggbb>" `detail` asks for,
// once the window shows the page's background colour it names: the page has painted the
// frame then, and the window shows it a moment later.
void save_shot(const DesktopProcess& program, const std::string& detail) {
  const std::size_t space = detail.find(" #");
  ASSERT_NE(space, std::string::npos) << detail;
  const std::string name = detail.substr(0, space);
  const std::uint32_t colour = std::stoul(detail.substr(space + 2), nullptr, 16);
  std::optional<std::uint32_t> shown;
  ASSERT_TRUE(core::testing::wait_until([&] { return (shown = program.corner_colour()) == colour; },
                                        std::chrono::seconds(10), "the window to show " + name,
                                        std::chrono::milliseconds(10)))
      << std::hex << "its corner shows " << shown.value_or(0) << ", not " << colour;
  program.save_screenshot(fs::path(PELMAR_SCREENSHOT_DIR) / (name + ".png"));
}

class WindowTest : public ::testing::Test {
 protected:
  // Sends `job` (JSON text) as the seeded account through pelmar-dev; answers the slug.
  std::string send_with_pelmar_dev(const std::string& job) {
    const fs::path job_file = home_ / "job.json";
    put_text(job_file, job);
    PelmarDevProcess send({"send", "--server", service_->base_url(), "--config-dir",
                           (home_ / "sender").string(), "--email", kEmail, "--password",
                           kPassword, job_file.string()});
    const std::string slug = send.last_payload().value("slug", "");
    EXPECT_EQ(send.wait(), 0);
    return slug;
  }

  void SetUp() override {
    auto started = DevServiceProcess::start({"--account", std::string(kEmail) + ":" + kPassword});
    ASSERT_TRUE(started) << started.error().debug();
    service_ = std::move(started).value();
    admin_ = std::make_unique<DevServiceAdmin>(service_->port());
    fs::create_directories(config_dir());
    ASSERT_TRUE(core::write_config_file(config_dir(), service_->base_url()));
  }

  fs::path config_dir() const { return home_ / "config" / "com.pelmar.desktop"; }

  // A line of the check page: "[bridge-check] <name>: <outcome>".
  static std::string outcome(DesktopProcess& program, std::string_view name) {
    const std::string marker = "[bridge-check] " + std::string(name) + ": ";
    const auto line = program.wait_for_line(marker);
    if (!line) return "(no line)";
    return line->substr(line->find(marker) + marker.size());
  }

  TempDir home_;
  std::unique_ptr<DevServiceProcess> service_;
  std::unique_ptr<DevServiceAdmin> admin_;
};

TEST_F(WindowTest, BridgeAnswersCommandsAndEventsUnderThePolicy) {
  DesktopProcess program(home_.path(), {});
  EXPECT_EQ(outcome(program, "receive-links"), "[]");
  EXPECT_EQ(outcome(program, "unknown-command"), "refused Command no_such_command not found");
  EXPECT_EQ(outcome(program, "round-trip"),
            R"({"maxConcurrentDownloads":5,"maxConcurrentUploads":3,)"
            R"("downloadBandwidthLimitBps":null,"uploadBandwidthLimitBps":null})");
  const std::string events = outcome(program, "events-in-order");
  EXPECT_TRUE(events.starts_with("same-task ")) << events;
  EXPECT_TRUE(events.ends_with(",error") || events == "same-task error") << events;
  EXPECT_EQ(outcome(program, "headers"), "type=text/html nonce=true self=true");
  EXPECT_EQ(outcome(program, "new-window"), "refused");
  EXPECT_EQ(outcome(program, "local-storage"), "run 1");
  EXPECT_EQ(outcome(program, "navigation"), "stayed pelmar-app://localhost");
  EXPECT_EQ(outcome(program, "done"), "yes");

  // No transfer runs: closing the window ends the program at once.
  program.request_close();
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0);
  // The program's own lines go out from a writer of their own, the page's from the web
  // process: the ready line is among what was written, in no set order with the page's.
  EXPECT_TRUE(std::ranges::any_of(program.lines(), [](const std::string& line) {
    return line.find("[pelmar] frontend ready (") != std::string::npos;
  })) << "no ready line";

  DesktopProcess again(home_.path(), {});
  EXPECT_EQ(outcome(again, "local-storage"), "run 2");
}

TEST_F(WindowTest, TheProgramsOwnPagePassesItsStartUpCheck) {
  DesktopProcess program(home_.path(), {}, {}, PELMAR_PROGRAM_BIN);
  const auto ready = program.wait_for_line("[pelmar] frontend ready (");
  ASSERT_TRUE(ready);
  EXPECT_NE(ready->find(" elements, screen-receive, light)"), std::string::npos) << *ready;
}

// Registering the scheme runs the desktop's tools, and one may never end: the window
// starts all the same, and its page is answered, while the tool runs.
TEST_F(WindowTest, ARegistrationToolThatNeverEndsHoldsNeitherTheStartNorThePage) {
  const core::testing::HangingTool tool(home_ / "bin", "update-desktop-database");
  DesktopProcess program(home_.path(), {}, home_ / "bin");
  const std::optional<pid_t> running = tool.wait_started();
  ASSERT_TRUE(running);
  EXPECT_EQ(outcome(program, "frontend-ready"), "null");
  EXPECT_TRUE(core::testing::HangingTool::running(*running)) << "answered once the tool had ended";
}

TEST_F(WindowTest, StartupLinkReachesThePageThroughCurrentReceiveLinks) {
  DesktopProcess program(home_.path(), {"pelmar://receive?link=abc&token=t", "https://other/"});
  EXPECT_EQ(outcome(program, "receive-links"), R"([{"link":"abc","token":"t"}])");
}

TEST_F(WindowTest, ReleaseProbeFlagWithAnotherArgumentIsMisuse) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{std::string(kProbeFlag), "pelmar://receive?link=a"},
        std::vector<std::string>{std::string(kProbeFlag), std::string(kProbeFlag)}}) {
    DesktopProcess program(home_.path(), args);
    EXPECT_TRUE(program.wait_for_line(
        "error: " + std::string(kProbeFlag) + " must be the packaged desktop runtime's only argument"));
    EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 2);
  }
}

TEST_F(WindowTest, ReleaseProbeAnswersWithoutADisplay) {
  const std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  DesktopProcess program(home_.path(), {std::string(kProbeFlag)}, {}, PELMAR_PROGRAM_BIN);
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  // This build is no RPM layout: the probe refuses with its own text, not a display error.
  const auto line = program.wait_for_line("error: ");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find("display"), std::string::npos) << *line;
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 1);
}

// A file size limit (`ulimit -f`) that the program's output reaches makes its writes fail,
// as any other failure of a write, instead of ending it by SIGXFSZ with nothing said: the
// release probe ends with its own status, having written its line up to the limit.
TEST(WindowProgramTest, AFileSizeLimitFailsTheProgramsWritesInsteadOfEndingIt) {
  const core::testing::CommandRun run = core::testing::run_to_end(
      {"/usr/bin/prlimit", "--fsize=1", "--", PELMAR_PROGRAM_BIN, std::string(kProbeFlag)});
  EXPECT_EQ(run.status, 1) << "-1: ended by a signal";
  EXPECT_EQ(run.err, "e");
}

TEST_F(WindowTest, OnAScaledSmallScreenTheWindowFitsTheScreenWithItsFrame) {
  // A window manager that draws a title bar above the window and borders around it.
  DesktopProcess window_manager(home_.path(), {"--sm-disable"}, {}, "openbox");
  ASSERT_GT(window_manager.pid(), 0) << "no openbox (scripts/install-deps installs it)";
  std::optional<int> ended;
  ASSERT_TRUE(core::testing::wait_until(
      [&] {
        return (ended = window_manager.wait_exit(std::chrono::seconds(0))) ||
               window_manager_running();
      },
      std::chrono::seconds(30), "openbox to manage the screen", std::chrono::milliseconds(20)))
      << ::testing::PrintToString(window_manager.lines());
  ASSERT_FALSE(ended) << "openbox ended with " << *ended << ": "
                      << ::testing::PrintToString(window_manager.lines());
  // Twice the scale halves the screen in the window's own pixels, below its usual size.
  setenv("GDK_SCALE", "2", 1);
  DesktopProcess program(home_.path(), {}, {}, PELMAR_DRIVER_BIN);
  unsetenv("GDK_SCALE");
  // The program's own page under the journey's driver, which asks for a screenshot of the
  // signed-out page in the light theme once it is up.
  const std::string shot = "[page-driver] shot: ";
  const auto line = program.wait_for_line(shot + "receive-signed-out-light ");
  ASSERT_TRUE(line) << "the page did not come up";
  // Taken while the page holds still.
  save_shot(program, "scaled-small-screen" + line->substr(line->find(" #", line->find(shot))));
  const PixelSize size = screen_size();
  const ScreenRect screen{0, 0, size.width, size.height};
  // Its usual height is more than the screen has: with its frame it takes all of the
  // screen's height, less at most a pixel of its own (two of the screen's) lost to rounding.
  std::optional<WindowPlace> place;
  const bool fits = core::testing::wait_until(
      [&] {
        place = program.window_place();
        return place && screen.contains(place->frame) && place->frame.height >= size.height - 2;
      },
      std::chrono::seconds(10), "the window with its frame to fill the screen's height",
      std::chrono::milliseconds(50));
  ASSERT_TRUE(place) << "no window";
  EXPECT_TRUE(fits) << "frame " << place->frame.x << "," << place->frame.y << " "
                    << place->frame.width << "x" << place->frame.height << " on a screen of "
                    << size.width << "x" << size.height;
  EXPECT_GT(place->frame.height, place->window.height) << "the window manager drew no title bar";
}

// The folder of `path` that a user other than its owner cannot enter, if any.
std::optional<fs::path> closed_folder_above(const fs::path& path) {
  for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    struct stat status {};
    if (stat(dir.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return dir;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

TEST_F(WindowTest, AnExceptionDuringStartUpEndsWithItsMessageAndStatus101) {
  // A user the system does not know, without HOME and with a TMPDIR that is no folder:
  // the standard library's temporary-folder query throws while the window is built.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the program as an unknown user";
  fs::permissions(home_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The program where that user can reach it: the build tree may lie in a folder that only
  // its owner may enter (a clone in root's home, or in mktemp -d).
  const fs::path reachable = home_ / "program" / "pelmar";
  fs::create_directory(reachable.parent_path());
  std::error_code not_linked;
  fs::create_hard_link(PELMAR_PROGRAM_BIN, reachable, not_linked);
  if (not_linked) fs::copy_file(PELMAR_PROGRAM_BIN, reachable);
  fs::permissions(reachable.parent_path(), fs::perms::owner_all | fs::perms::group_exec |
                                               fs::perms::group_read | fs::perms::others_exec |
                                               fs::perms::others_read);
  if (const std::optional<fs::path> closed = closed_folder_above(reachable)) {
    GTEST_SKIP() << "another user cannot enter " << *closed << ", where the test's folders are";
  }
  // The unknown user must be let onto the display: a copy of its cookie it can read.
  const char* cookie = std::getenv("XAUTHORITY");
  if (cookie != nullptr) {
    fs::copy_file(cookie, home_ / "Xauthority");
    fs::permissions(home_ / "Xauthority", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
    setenv("XAUTHORITY", (home_ / "Xauthority").c_str(), 1);
  }
  DesktopProcess program(home_.path(),
                         {"--reuid=4242", "--regid=4242", "--clear-groups", "env", "-u", "HOME",
                          "-u", "XDG_DATA_HOME", "TMPDIR=/nonexistent", reachable.string()},
                         {}, "/usr/bin/setpriv");
  if (cookie != nullptr) setenv("XAUTHORITY", cookie, 1);
  const auto line = program.wait_for_line("error while building pelmar: ");
  ASSERT_TRUE(line) << "no start-up error line";
  EXPECT_NE(line->find("temp_directory_path"), std::string::npos) << *line;
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 101);
}

TEST_F(WindowTest, SignInKeepsTheRefreshTokenInTheSecretService) {
  DesktopProcess program(home_.path(), {receive_link("sign-in", std::string(kEmail) + "\n" + kPassword)});
  const std::string view = outcome(program, "login");
  EXPECT_NE(view.find(R"("loggedIn":true)"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("credentialWarning":null)"), std::string::npos) << view;
  // The file keeps the rest of the sign-in; the token itself is in the keyring.
  const std::string auth = read_text(config_dir() / "auth.json");
  EXPECT_NE(auth.find("\"refreshToken\": null"), std::string::npos) << auth;
}

TEST_F(WindowTest, WithoutTheSecretServiceTheSignInLandsInAuthFileWithAWarning) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  DesktopProcess program(home_.path(), {receive_link("sign-in", std::string(kEmail) + "\n" + kPassword)});
  const std::string view = outcome(program, "login");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_NE(view.find(R"("loggedIn":true)"), std::string::npos) << view;
  EXPECT_EQ(view.find(R"("credentialWarning":null)"), std::string::npos) << view;
  const std::string auth = read_text(config_dir() / "auth.json");
  EXPECT_NE(auth.find("\"refreshToken\": \""), std::string::npos) << auth;
}

TEST_F(WindowTest, ClosingWhileATransferRunsAsksOnceAndHonoursTheAnswer) {
  // A shared file whose download stalls, so the transfer keeps running.
  const fs::path source = home_ / "source" / "held.bin";
  put_text(source, std::string(4096, 'x'));
  const std::string slug =
      send_with_pelmar_dev(R"({"paths":[")" + source.string() + R"("],"title":"held"})");
  admin_->add_fault({{"method", "GET"}, {"path", "/storage/objects/*/*"}, {"times", -1}, {"delayMs", 600000}});

  // zenity stand-in: the folder chooser answers the destination; the question records
  // its arguments and answers with the status written in `answer`.
  const fs::path bin = home_ / "bin";
  const fs::path dest = home_ / "dest";
  fs::create_directories(dest);
  const fs::path answer = home_ / "answer";
  const fs::path record = home_ / "question";
  put_text(answer, "1");
  put_text(bin / "zenity",
           "#!/bin/sh\nif [ \"$1\" = --file-selection ]; then echo '" + dest.string() + "'; exit 0; fi\n"
           "printf '%s\\n' \"$@\" >> '" + record.string() + "'\necho --end-- >> '" + record.string() +
               "'\nexit $(cat '" + answer.string() + "')\n");

  DesktopProcess program(home_.path(), {receive_link("transfer", slug)}, bin);
  EXPECT_EQ(outcome(program, "transfer"), "running 36");

  const std::string question =
      "--no-markup\n--question\n--title\nClose the app while transfers are running?\n--text\n"
      "Unfinished transfers will stop. Keep the app open to let them finish.\n--ok-label\nContinue\n"
      "--cancel-label\nKeep transfers running\n--end--\n";
  auto record_after = [&](std::size_t questions) {
    EXPECT_TRUE(core::testing::wait_until(
        [&] {
          program.wait_exit(std::chrono::seconds(0));  // drains its output
          return read_text(record).size() >= questions * question.size();
        },
        std::chrono::seconds(30), "the close question", std::chrono::milliseconds(20)));
    return read_text(record);
  };

  program.request_close();
  EXPECT_EQ(record_after(1), question);
  // "Keep transfers running": the program stays.
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(2)), std::nullopt);

  put_text(answer, "0");
  program.request_close();
  EXPECT_EQ(record_after(2), question + question);
  EXPECT_EQ(program.wait_exit(std::chrono::seconds(30)), 0);
}

TEST_F(WindowTest, AUserSignsInSetsLimitsSendsAFolderAndReceivesIt) {
  const fs::path source = home_ / "outgoing" / "album";
  put_text(source / "a.txt", "first file\n", fs::perms::owner_read | fs::perms::owner_write);
  put_text(source / "deeper" / "b.bin", std::string(300000, 'b'),
           fs::perms::owner_read | fs::perms::owner_write);
  const fs::path dest = home_ / "incoming";
  fs::create_directories(dest);
  // A package sent to this account, for the incoming list and its mirror.
  const fs::path package = home_ / "package" / "note.txt";
  put_text(package, "for the mirror\n", fs::perms::owner_read | fs::perms::owner_write);
  send_with_pelmar_dev(R"({"paths":[")" + package.string() +
                       R"("],"title":"Mirror me","recipientEmails":[")" + kEmail + R"("]})");
  // The folder chooser answers by its title: the folder to send, then the destination.
  const fs::path bin = home_ / "bin";
  put_text(bin / "zenity", "#!/bin/sh\ncase \"$3\" in\n  'Add a folder to send') echo '" +
                               source.string() + "' ;;\n  'Choose download folder') echo '" +
                               dest.string() + "' ;;\n  *) exit 1 ;;\nesac\n");

  DesktopProcess program(home_.path(), {}, bin, PELMAR_DRIVER_BIN);
  std::map<std::string, std::string> steps;
  while (!steps.contains("done") && !steps.contains("failed")) {
    const auto line = program.wait_for_line("[page-driver] ", std::chrono::seconds(120));
    ASSERT_TRUE(line) << "the page driver stopped reporting";
    const std::string report = line->substr(line->find("[page-driver] ") + 14);
    const std::string step = report.substr(0, report.find(": "));
    const std::string detail = report.substr(report.find(": ") + 2);
    if (step == "shot") {
      save_shot(program, detail);
    } else {
      steps[step] = detail;
    }
  }
  ASSERT_FALSE(steps.contains("failed")) << steps["failed"];
  // On the way the user met two refusals of the service, in the page's words.
  EXPECT_EQ(steps["unknown-link"],
            "That transfer is no longer available. Check the original link.");
  EXPECT_EQ(steps["wrong-password"], "Check your email and password and try again.");
  EXPECT_EQ(steps["signed-in"], kEmail);
  EXPECT_NE(read_text(config_dir() / "transfer-settings.json").find("\"maxConcurrentDownloads\": 7"),
            std::string::npos);
  EXPECT_TRUE(steps["link"].starts_with(service_->base_url())) << steps["link"];
  for (const char* name : {"album/a.txt", "album/deeper/b.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(dest / name), read_text(source.parent_path() / name));
  }
  // The mirror puts the package in a folder of its own, named by the service.
  auto mirrored = [&]() -> std::optional<fs::path> {
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      if (entry.path().filename() == "note.txt") return entry.path();
    }
    return std::nullopt;
  };
  ASSERT_TRUE(core::testing::wait_until([&] { return mirrored().has_value(); },
                                        std::chrono::seconds(60), "the package to be mirrored",
                                        std::chrono::milliseconds(100)));
  EXPECT_NE(mirrored()->parent_path(), dest);
  EXPECT_EQ(read_text(*mirrored()), "for the mirror\n");
}

}  // namespace
}  // namespace pelmar::app::testing
