/*
 * Starts the desktop program as a child process and watches it from two sides: its output arrives
 * through one pipe, and its window is looked up on the X display. Reading happens only inside the
 * waiting calls, which share a buffer, a list of finished lines and a cursor into that list, so
 * output drained while waiting for the exit can still be found by a later wait for a line. Each
 * window query opens its own display connection and searches the window tree afresh, so no window
 * handle is kept between calls.
 */
#include "gui/desktop_process_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pelmar::app::testing {
namespace {

// Copies this process's environment, but drops the three XDG folders and PATH first, so that each
// appears once, with the value set here. The XDG folders point below `home`, which keeps the child
// off the user's own settings. A non-empty `extra_path` goes in front: "/tmp/x" with PATH
// "/usr/bin" gives "/tmp/x:/usr/bin", so programs there win over the system's.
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
  // Depth first: a window is tested before its children, and the first match ends the search. A
  // window that has the name but is not viewable does not end it; its children are still searched.
  // 0 means that nothing matched.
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

// Where `window` is: its area, and that of the child of the root holding it (the window
// manager's frame, or the window itself).
std::optional<WindowPlace> place_of(Display* display, Window window) {
  const Window root_window = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  int x = 0;
  int y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, which may be a frame, so the window's
  // own corner has to be translated to root coordinates.
  if (XGetWindowAttributes(display, window, &attributes) == 0 ||
      XTranslateCoordinates(display, window, root_window, 0, 0, &x, &y, &child) == 0) {
    return std::nullopt;
  }
  WindowPlace place{.window = {x, y, attributes.width, attributes.height}, .frame = {}};
  Window top = window;
  // Climbs until the parent is the root. Without a frame, the first round already stops at the
  // window itself.
  for (;;) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, top, &root, &parent, &children, &count) == 0) return std::nullopt;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  if (XGetWindowAttributes(display, top, &attributes) == 0) return std::nullopt;
  // X leaves the border out of width and height, while x and y name its outer corner. A width of
  // 800 with a border of 2 therefore covers 804 pixels.
  place.frame = {attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                 attributes.height + 2 * attributes.border_width};
  return place;
}

// What the screen shows in a rectangle, as far as the screen reaches (asking for pixels
// off it would end the program with an X error); no image when none of it is on it.
struct ScreenPixels {
  explicit ScreenPixels(const ScreenRect& rect) : display(XOpenDisplay(nullptr)) {
    EXPECT_NE(display, nullptr) << "no X display";
    if (display == nullptr) return;
    // Clips the rectangle to the screen, with right and bottom exclusive: x = -10 and width 100
    // leave columns 0 to 89. Pixel (0, 0) of the image is then the clipped corner, not the corner
    // asked for.
    const int left = std::max(rect.x, 0);
    const int top = std::max(rect.y, 0);
    const int right = std::min(rect.x + rect.width, DisplayWidth(display, DefaultScreen(display)));
    const int bottom =
        std::min(rect.y + rect.height, DisplayHeight(display, DefaultScreen(display)));
    if (right > left && bottom > top) {
      image = XGetImage(display, DefaultRootWindow(display), left, top,
                        static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top),
                        AllPlanes, ZPixmap);
    }
  }
  ~ScreenPixels() {
    if (image != nullptr) XDestroyImage(image);
    if (display != nullptr) XCloseDisplay(display);
  }
  ScreenPixels(const ScreenPixels&) = delete;
  ScreenPixels& operator=(const ScreenPixels&) = delete;

  Display* display;
  XImage* image = nullptr;
};

}  // namespace

// EXPECT with an explicit return, because ASSERT can only be used in functions that return void.
// Without a display the test fails and the size is 0 by 0.
PixelSize screen_size() {
  Display* display = XOpenDisplay(nullptr);
  EXPECT_NE(display, nullptr) << "no X display";
  if (display == nullptr) return {0, 0};
  const PixelSize size{DisplayWidth(display, DefaultScreen(display)),
                       DisplayHeight(display, DefaultScreen(display))};
  XCloseDisplay(display);
  return size;
}

bool window_manager_running() {
  Display* display = XOpenDisplay(nullptr);
  EXPECT_NE(display, nullptr) << "no X display";
  if (display == nullptr) return false;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  // Set on the root window by a window manager once it manages the screen.
  const bool running =
      XGetWindowProperty(display, DefaultRootWindow(display),
                         XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &items, &left, &data) == Success &&
      items == 1;
  if (data != nullptr) XFree(data);
  XCloseDisplay(display);
  return running;
}

DesktopProcess::DesktopProcess(const std::filesystem::path& home, std::vector<std::string> args,
                               const std::filesystem::path& extra_path, std::string program) {
  args.insert(args.begin(), std::move(program));
  std::vector<char*> argv;
  // These pointers refer into the strings of `args`, and those below into `env`, so neither vector
  // may change until the spawn call has returned.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(home, extra_path);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both original pipe ends out of the child; the copies made by dup2 below
  // lack the flag and stay open as its stdout and stderr.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  output_.reset(fds[0]);
  // Held only for this constructor: as long as this process kept a write end, reading would never
  // reach the end of the output.
  core::UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
}

DesktopProcess::~DesktopProcess() {
  // The guard matters: kill with -1 would signal every process it may reach. `wait_exit` sets -1
  // once it has reaped the child; otherwise the child is killed and reaped here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Does at most one poll and one read. True means that trying again makes sense (data came, or a
// signal interrupted the read); false means time ran out, the output ended or an error occurred.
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
  // Only finished lines move to `lines_`: after "ab\ncd", "ab" is a line and "cd" waits in the
  // buffer for its line feed.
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
    // The cursor only moves forward, past lines that did not match as well as the one returned.
    // With lines A, B, C, waiting for B and then for A does not find A, so calls must follow the
    // order of the output. Lines already read are searched before the time limit counts.
    for (; next_line_ < lines_.size(); ++next_line_) {
      if (lines_[next_line_].find(text) != std::string::npos) return lines_[next_line_++];
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

// Sends the message a window manager sends when its close button is pressed, so the program can
// run its own closing steps, unlike the kill in the destructor.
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
  // Closing the connection also flushes the event, which XSendEvent may only have queued.
  XCloseDisplay(display);
}

std::optional<WindowPlace> DesktopProcess::window_place() const {
  Display* display = XOpenDisplay(nullptr);
  EXPECT_NE(display, nullptr) << "no X display";
  if (display == nullptr) return std::nullopt;
  const Window window = find_window(display, DefaultRootWindow(display));
  const std::optional<WindowPlace> place = window != 0 ? place_of(display, window) : std::nullopt;
  XCloseDisplay(display);
  return place;
}

std::optional<std::uint32_t> DesktopProcess::corner_colour() const {
  const std::optional<WindowPlace> place = window_place();
  if (!place) return std::nullopt;
  std::optional<std::uint32_t> colour;
  // Read from the root window, so this is the colour visible on the screen, even if something else
  // covers the corner. A corner off the screen gives no image and thus no colour.
  if (const ScreenPixels pixels({place->window.x, place->window.y, 1, 1}); pixels.image) {
    colour = static_cast<std::uint32_t>(XGetPixel(pixels.image, 0, 0) & 0xffffff);
  }
  return colour;
}

void DesktopProcess::save_screenshot(const std::filesystem::path& png) const {
  const std::optional<WindowPlace> place = window_place();
  ASSERT_TRUE(place) << "no window named pelmar";
  const ScreenPixels pixels(place->frame);
  ASSERT_NE(pixels.image, nullptr) << "the window named pelmar is not on the screen";
  const int width = pixels.image->width;
  const int height = pixels.image->height;
  std::vector<guchar> rgb;
  rgb.reserve(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(pixels.image, x, y);
      // The shifts fit 8 bits per channel with red on top: 0x336699 becomes 0x33, 0x66, 0x99.
      rgb.push_back(static_cast<guchar>((pixel & pixels.image->red_mask) >> 16));
      rgb.push_back(static_cast<guchar>((pixel & pixels.image->green_mask) >> 8));
      rgb.push_back(static_cast<guchar>(pixel & pixels.image->blue_mask));
    }
  }
  // The pixbuf uses `rgb` without copying it, so the vector must outlive it. Rows are packed,
  // hence a stride of width * 3.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width,
                                               height, width * 3, nullptr, nullptr);
  std::filesystem::create_directories(png.parent_path());
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr)) << png;
  g_object_unref(pixbuf);
}

std::optional<int> DesktopProcess::wait_exit(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      // Marks the child as reaped, so later calls return the stored status and the destructor
      // signals no process that got the same id. An exit code of 3 is kept as 3; death by a signal
      // becomes -1.
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Its last words (a child of its own may hold the pipe open: not for long).
      const auto drained = Clock::now() + std::chrono::seconds(1);
      while (Clock::now() < drained && read_more(Clock::now() + std::chrono::milliseconds(100))) {
      }
    }
    if (pid_ <= 0) return exit_status_;
    // Keep draining the output so the child never blocks on a full pipe, also when asked
    // without a wait.
    const bool read = read_more(Clock::now() + std::chrono::milliseconds(50));
    if (Clock::now() >= deadline) return std::nullopt;
    // Once the output has ended, `read_more` returns at once; the pause keeps this loop from
    // spinning until the child exits.
    if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pelmar::app::testing
