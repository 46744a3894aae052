#include "gui/desktop_process_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pelmar::app::testing {
namespace {

std::vector<std::string> child_environment(const std::filesystem::path& home,
                                           const std::filesystem::path& extra_path) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    if (item.starts_with("XDG_CONFIG_HOME=") || item.starts_with("XDG_DATA_HOME=") ||
        item.starts_with("XDG_CACHE_HOME=") || item.starts_with("PATH=")) {
      continue;
    }
    env.emplace_back(item);
  }
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  const char* path = std::getenv("PATH");
  std::string search = path != nullptr ? path : "/usr/bin:/bin";
  if (!extra_path.empty()) search = extra_path.string() + ":" + search;
  env.push_back("PATH=" + search);
  return env;
}

// The shown window whose name is "pelmar", searched from `window` down (GTK's hidden
// group leader bears the name too).
Window find_window(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    const bool match = std::strcmp(name, "pelmar") == 0;
    XFree(name);
    XWindowAttributes attributes{};
    if (match && XGetWindowAttributes(display, window, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      return window;
    }
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && found == 0; ++i) found = find_window(display, children[i]);
    if (children != nullptr) XFree(children);
  }
  return found;
}

}  // namespace

PixelSize screen_size() {
  Display* display = XOpenDisplay(nullptr);
  EXPECT_NE(display, nullptr) << "no X display";
  if (display == nullptr) return {0, 0};
  const PixelSize size{DisplayWidth(display, DefaultScreen(display)),
                       DisplayHeight(display, DefaultScreen(display))};
  XCloseDisplay(display);
  return size;
}

DesktopProcess::DesktopProcess(const std::filesystem::path& home, std::vector<std::string> args,
                               const std::filesystem::path& extra_path, std::string program) {
  args.insert(args.begin(), std::move(program));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(home, extra_path);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  output_.reset(fds[0]);
  core::UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
}

DesktopProcess::~DesktopProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool DesktopProcess::read_more(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd ready{.fd = output_.get(), .events = POLLIN, .revents = 0};
  if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
  char chunk[4096];
  const ssize_t got = read(output_.get(), chunk, sizeof chunk);
  if (got < 0) return errno == EINTR;
  if (got == 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(got));
  for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
    lines_.push_back(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
  }
  return true;
}

std::optional<std::string> DesktopProcess::wait_for_line(std::string_view text,
                                                         std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    for (; next_line_ < lines_.size(); ++next_line_) {
      if (lines_[next_line_].find(text) != std::string::npos) return lines_[next_line_++];
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

void DesktopProcess::request_close() const {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X display";
  const Window window = find_window(display, DefaultRootWindow(display));
  ASSERT_NE(window, 0u) << "no window named pelmar";
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);
}

std::optional<PixelSize> DesktopProcess::window_size() const {
  Display* display = XOpenDisplay(nullptr);
  EXPECT_NE(display, nullptr) << "no X display";
  if (display == nullptr) return std::nullopt;
  const Window window = find_window(display, DefaultRootWindow(display));
  XWindowAttributes attributes{};
  std::optional<PixelSize> size;
  if (window != 0 && XGetWindowAttributes(display, window, &attributes) != 0) {
    size = PixelSize{attributes.width, attributes.height};
  }
  XCloseDisplay(display);
  return size;
}

void DesktopProcess::save_screenshot(const std::filesystem::path& png) const {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X display";
  const Window window = find_window(display, DefaultRootWindow(display));
  XWindowAttributes attributes{};
  if (window == 0 || XGetWindowAttributes(display, window, &attributes) == 0) {
    XCloseDisplay(display);
    FAIL() << "no window named pelmar";
  }
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  std::vector<guchar> rgb;
  rgb.reserve(static_cast<std::size_t>(attributes.width) * attributes.height * 3);
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      rgb.push_back(static_cast<guchar>((pixel & image->red_mask) >> 16));
      rgb.push_back(static_cast<guchar>((pixel & image->green_mask) >> 8));
      rgb.push_back(static_cast<guchar>(pixel & image->blue_mask));
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8,
                                               attributes.width, attributes.height,
                                               attributes.width * 3, nullptr, nullptr);
  std::filesystem::create_directories(png.parent_path());
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr)) << png;
  g_object_unref(pixbuf);
}

std::optional<int> DesktopProcess::wait_exit(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Keep draining the output so the child never blocks on a full pipe.
    if (!read_more(Clock::now() + std::chrono::milliseconds(50))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return std::nullopt;
}

}  // namespace pelmar::app::testing
