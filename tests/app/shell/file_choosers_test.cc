#include "shell/file_choosers.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/launch_record_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pelmar::app {
namespace {

constexpr const char* kChooserInterface =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

// A desktop portal of our own on the private bus: its file chooser answers every
// OpenFile at once with the Response code and the chosen URIs it was given.
class StandInPortal {
 public:
  StandInPortal(const char* bus_address, guint32 response, std::vector<std::string> uris)
      : response_(response), uris_(std::move(uris)) {
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return;
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) {
      guint32 reply = 0;
      g_variant_get(owned, "(u)", &reply);
      owns_name_ = reply == 1;  // the primary owner
      g_variant_unref(owned);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kChooserInterface, nullptr);
    static const GDBusInterfaceVTable vtable{&StandInPortal::on_call, nullptr, nullptr, {}};
    // Calls are served on the portal's own thread, through the context current here.
    g_main_context_push_thread_default(context_);
    registration_ =
        g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    g_dbus_node_info_unref(node);
    thread_ = std::jthread([this] { g_main_loop_run(loop_); });
  }
  ~StandInPortal() {
    if (thread_.joinable()) {
      // Queued on the portal's context, so it quits the loop even before the loop ran.
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
    if (connection_ != nullptr) {
      if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  StandInPortal(const StandInPortal&) = delete;
  StandInPortal& operator=(const StandInPortal&) = delete;

  bool serving() const { return owns_name_ && registration_ != 0; }
  int calls() const { return calls_; }

 private:
  static void on_call(GDBusConnection* connection, const char* sender, const char*, const char*,
                      const char*, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* portal = static_cast<StandInPortal*>(data);
    ++portal->calls_;
    GVariant* options = g_variant_get_child_value(parameters, 2);
    const char* token = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string caller = sender + 1;  // the unique name without its ':'
    for (char& c : caller) {
      if (c == '.') c = '_';
    }
    const std::string request = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!portal->uris_.empty()) {
      std::vector<const char*> uris;
      for (const std::string& uri : portal->uris_) uris.push_back(uri.c_str());
      uris.push_back(nullptr);
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris.data(), -1));
    }
    g_dbus_connection_emit_signal(connection, sender, request.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", portal->response_, &results), nullptr);
  }

  guint32 response_;
  std::vector<std::string> uris_;
  std::atomic<int> calls_ = 0;
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* connection_ = nullptr;
  bool owns_name_ = false;
  guint registration_ = 0;
  std::jthread thread_;
};

// A private session bus, the session bus of this process while it lives.
class PrivateBus {
 public:
  PrivateBus() { g_test_dbus_up(bus_); }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const char* address() const { return g_test_dbus_get_bus_address(bus_); }
  // The path of its socket, when its address names one.
  std::filesystem::path socket_path() const {
    const std::string_view listed = address();
    constexpr std::string_view kPath = "unix:path=";
    if (!listed.starts_with(kPath)) return {};
    return std::string(listed.substr(kPath.size(), listed.find(',') - kPath.size()));
  }

 private:
  GTestDBus* bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
};

// What pick_files asks for.
const ChooserRequest kAddFiles{.title = "Add files to send",
                               .folders = false,
                               .multiple = true,
                               .start_folder = {},
                               .parent_window = {}};

// The portal's bus, and a stand-in zenity that answers one path.
class FileChoosersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::testing::put_file(programs_ / "zenity", "#!/bin/sh\necho /from/zenity\n", 0755);
  }

  PrivateBus bus_;  // first: its daemon is started by name, before PATH changes
  testing::StandInPath programs_;
};

TEST_F(FileChoosersTest, ZenityStandsInWhenThePortalCannotShowTheChooser) {
  struct Case {
    const char* name;
    guint32 response;
    std::vector<std::string> uris;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"chosen", 0, {"file:///chosen/a", "file:///chosen/b"}, {"/chosen/a", "/chosen/b"}},
      {"cancelled by the user", 1, {}, {}},
      {"ended otherwise: the backend has no chooser", 2, {}, {"/from/zenity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInPortal portal(bus_.address(), c.response, c.uris);
    ASSERT_TRUE(portal.serving());
    const core::Result<std::vector<std::string>> chosen = choose_paths(kAddFiles);
    ASSERT_TRUE(chosen) << chosen.error().debug();
    EXPECT_EQ(*chosen, c.want);
    EXPECT_EQ(portal.calls(), 1);
  }
}

// With no portal to ask, zenity's answer comes as soon as it exits, though a process that
// it left behind holds its streams for far longer.
TEST_F(FileChoosersTest, ZenityIsAnsweredOnceItExitsWhateverItLeftBehind) {
  testing::LeftBehind left;
  core::testing::put_file(programs_ / "zenity",
                          "#!/bin/sh\n" + left.start_line() + "echo /from/zenity\n", 0755);
  const ChooserRequest request{.title = "Choose a folder",
                               .folders = true,
                               .multiple = false,
                               .start_folder = {},
                               .parent_window = {}};
  std::optional<core::Result<std::vector<std::string>>> chosen;
  EXPECT_TRUE(
      testing::returns_while_left_behind(left, [&] { chosen.emplace(choose_paths(request)); }));
  ASSERT_TRUE(chosen.has_value());
  ASSERT_TRUE(*chosen) << chosen->error().debug();
  EXPECT_EQ(**chosen, std::vector<std::string>{"/from/zenity"});
}

// zenity's own statuses are a choice (0) and the user's cancel (1); any other way it ends
// is an error that says how, never an empty choice.
TEST_F(FileChoosersTest, ZenityEndingOtherwiseThanChosenOrCancelledIsAnError) {
  struct Case {
    const char* name;
    const char* script;  // of the stand-in zenity; none when empty
    std::vector<std::string> want;
    const char* want_error;  // empty: `want` is chosen
  };
  const Case cases[] = {
      {"chosen", "echo /a; echo /b", {"/a", "/b"}, ""},
      {"cancelled by the user", "echo /ignored; exit 1", {}, ""},
      {"killed", "echo /a; kill -KILL $$", {}, "zenity ended by signal 9 (Killed)"},
      {"crashed", "kill -SEGV $$", {}, "zenity ended by signal 11 (Segmentation fault)"},
      {"another status", "echo /a; exit 5", {}, "zenity ended with status 5"},
      {"a status that reads like a signal", "exit 137", {}, "zenity ended with status 137"},
      {"not installed", "", {}, "io error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    programs_.clear();
    if (*c.script != '\0') {
      core::testing::put_file(programs_ / "zenity", std::string("#!/bin/sh\n") + c.script + "\n",
                              0755);
    }
    const core::Result<std::vector<std::string>> chosen = choose_paths(kAddFiles);
    if (*c.want_error == '\0') {
      ASSERT_TRUE(chosen) << chosen.error().debug();
      EXPECT_EQ(*chosen, c.want);
    } else {
      ASSERT_FALSE(chosen) << "chose " << chosen->size() << " paths";
      EXPECT_EQ(core::user_message(chosen.error()), c.want_error);
    }
  }
}

// With no session bus to reach, zenity is asked at once and no bus is started for the
// portal: the dbus-launch that GIO would run as its last resort may leave a process
// behind that holds its output, and would hold the chooser as long. The bus socket in
// the runtime folder is reached as GIO reaches it.
TEST_F(FileChoosersTest, ABusIsReachedWhereGioFindsOneButNeverStarted) {
  testing::LeftBehind left;
  const core::testing::TempDir runtime;
  const std::filesystem::path started = runtime / "bus-started";
  core::testing::put_file(
      programs_ / "dbus-launch",
      "#!/bin/sh\necho \"$@\" >> '" + started.string() + "'\n" + left.start_line() + "exit 1\n",
      0755);
  const std::filesystem::path socket = bus_.socket_path();
  ASSERT_FALSE(socket.empty()) << "the private bus has no socket path: " << bus_.address();
  // Autolaunching needs a display to name the session by.
  const core::testing::ScopedEnv display("DISPLAY", ":0");
  const core::testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  struct Case {
    const char* name;
    const char* address;   // DBUS_SESSION_BUS_ADDRESS, unset when null
    bool runtime_dir_bus;  // the private bus's socket as the runtime folder's "bus"
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no address and no bus in the runtime folder", nullptr, false, {"/from/zenity"}},
      {"an address that could only start a bus", "autolaunch:", false, {"/from/zenity"}},
      {"the runtime folder's bus", nullptr, true, {"/chosen/by/portal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(started);
    std::filesystem::remove(runtime / "bus");
    if (c.runtime_dir_bus) std::filesystem::create_symlink(socket, runtime / "bus");
    StandInPortal portal(bus_.address(), 0, {"file:///chosen/by/portal"});
    ASSERT_TRUE(portal.serving());
    const core::testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    std::optional<core::Result<std::vector<std::string>>> chosen;
    EXPECT_TRUE(testing::returns_while_left_behind(
        left, [&] { chosen.emplace(choose_paths(kAddFiles)); }));
    ASSERT_TRUE(chosen && *chosen);
    EXPECT_EQ(**chosen, c.want);
    EXPECT_FALSE(std::filesystem::exists(started)) << "dbus-launch was started";
  }
}

}  // namespace
}  // namespace pelmar::app
