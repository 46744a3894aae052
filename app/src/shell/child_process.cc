#include "shell/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "base/stderr_line.h"
#include "base/unique_fd.h"
#include "shell/child_error_lines.h"

extern char** environ;

namespace pelmar::app {
namespace {

// The search path when PATH is not set, as the C library's exec functions use it.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";
// The most that one read of a child's stream takes.
constexpr std::size_t kReadPiece = 16384;
// How often a wait looks whether its program has exited. The exit alone wakes no poll of
// its streams, which a process it left behind may hold open; a pidfd, which would, is
// refused by older kernels and by sandboxes that predate it.
constexpr std::chrono::milliseconds kExitLook(50);

core::CoreError no_program() { return core::error_from_io(std::string("no program to start")); }

// The argument list as exec takes it; the strings stay owned by `argv`.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// How a program ended.
struct Ending {
  int status = 0;  // the exit status, or 128 + the signal (the shell's convention)
  int signal = 0;  // the signal that ended it, or 0
};

// Reaps `pid`, repeating after interruptions.
core::Result<Ending> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::error_from_io(errno);
  }
  if (WIFSIGNALED(status)) return Ending{128 + WTERMSIG(status), WTERMSIG(status)};
  return Ending{WEXITSTATUS(status), 0};
}

// Ends the program `leader` with the group it leads; the leader itself also if it has
// moved to a group of its own making.
void end_group(pid_t leader) {
  kill(-leader, SIGKILL);
  kill(leader, SIGKILL);
}

// The process groups of the programs being waited for (each leads its own). Process-wide,
// since the end of the process ends them whichever thread waits.
class WaitedGroups {
 public:
  static WaitedGroups& instance() {
    static WaitedGroups groups;
    return groups;
  }

  // Starts a program with `spawn` and lists its group, unless the end has come: under the
  // one lock, so that end_all() misses none.
  core::Result<pid_t> start(const std::function<core::Result<pid_t>()>& spawn) {
    const std::lock_guard lock(mu_);
    if (ended_) return core::CoreError::cancelled();
    const pid_t pid = PELMAR_TRY(spawn());
    groups_.insert(pid);
    return pid;
  }
  // Drops `pid`, before it is reaped: from then on its number may be another's.
  void forget(pid_t pid) {
    const std::lock_guard lock(mu_);
    groups_.erase(pid);
  }
  void end_all() {
    const std::lock_guard lock(mu_);
    ended_ = true;
    for (const pid_t leader : groups_) end_group(leader);
  }

 private:
  std::mutex mu_;
  std::set<pid_t> groups_;
  bool ended_ = false;
};

// A started program that is waited for, ended with its group and reaped when this goes
// unless reap() came first. Until it is reaped its number stays its own (an exited child
// is a zombie until then), so ending its group never hits another's.
class WaitedProgram {
 public:
  explicit WaitedProgram(pid_t pid) : pid_(pid) {}
  ~WaitedProgram() {
    if (pid_ < 0) return;
    end();
    static_cast<void>(reap());
  }
  WaitedProgram(const WaitedProgram&) = delete;
  WaitedProgram& operator=(const WaitedProgram&) = delete;

  // Whether it has exited, left unreaped. A wait that fails (another reaped it) lets it go.
  core::Result<bool> exited() {
    siginfo_t info{};
    while (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      let_go();
      return core::error_from_io(error);
    }
    return info.si_pid != 0;
  }
  void end() const { end_group(pid_); }
  core::Result<Ending> reap() {
    const pid_t pid = pid_;
    let_go();
    return wait_for(pid);
  }

 private:
  void let_go() {
    WaitedGroups::instance().forget(pid_);
    pid_ = -1;
  }

  pid_t pid_;
};

// A bound as words: "10 s", "250 ms".
std::string duration_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

// A size as words: "64 MiB", "1000 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The file that exec would run for `name`, found before forking because the child of a
// threaded process may only make async-signal-safe calls. Like exec's own search: an
// entry that exists but may not be run only matters when no later one can.
core::Result<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  const std::string_view search = path_env != nullptr ? path_env : kDefaultSearchPath;
  int failure = ENOENT;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    const std::string_view dir = search.substr(start, end - start);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    start = end + 1;
  }
  return core::error_from_io(failure);
}

// Writes the error number of the child's failed step to the parent and ends the child.
[[noreturn]] void report_and_exit(int report_fd, int errnum) {
  [[maybe_unused]] const ssize_t written = write(report_fd, &errnum, sizeof errnum);
  _exit(127);
}

// Every signal, as the set of those that a started program gets with their default
// action and unblocked: an ignored signal stays ignored across exec (this program
// ignores SIGXFSZ, serve SIGPIPE too) and a blocked one blocked (the threads that leave
// a signal to one of them block it). Every bit set, since sigfillset leaves out the C
// library's own two signals, which posix_spawn otherwise hands on ignored.
sigset_t every_signal() {
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  return all;
}

// The grandchild's set-up, async-signal-safe calls only: standard streams on
// /dev/null, the default action for `defaults` and no signal blocked, then exec.
[[noreturn]] void exec_detached(const char* program, char* const* argv, const sigset_t& defaults,
                                int report_fd) {
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) report_and_exit(report_fd, errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (dup2(null_fd, fd) < 0) report_and_exit(report_fd, errno);
  }
  if (null_fd > 2) close(null_fd);
  // The report pipe is close-on-exec already and stays for a failed exec.
  keep_only_standard_streams_on_exec();
  // Through the kernel's own call: the C library's refuses its two internal signals, which
  // a program started with them ignored would otherwise hand on. SIG_DFL is 0 and no flag
  // is set, so the kernel's record is all zeros whatever its layout; its signal set is 64
  // bits.
  const unsigned long default_action[4] = {};
  for (int number = 1; number < NSIG; ++number) {
    // SIGKILL and SIGSTOP refuse, having no other action.
    if (sigismember(&defaults, number) == 1) {
      syscall(SYS_rt_sigaction, number, default_action, nullptr, std::size_t{64 / 8});
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(program, argv, environ);
  report_and_exit(report_fd, errno);
}

// Starts `argv` with posix_spawnp: its standard input on /dev/null, its standard output
// on `stdout_fd` (/dev/null when that is -1), its standard error on `stderr_fd`, every
// signal's default action and none blocked, leading a process group of its own. The child
// keeps only its standard streams: descriptors that another thread opened without
// close-on-exec must not reach it either.
core::Result<pid_t> spawn_program(const std::vector<std::string>& argv, int stdout_fd,
                                  int stderr_fd) {
  if (argv.empty() || argv.front().empty()) return no_program();
  std::vector<char*> pointers = exec_arguments(argv);
  posix_spawn_file_actions_t actions;
  if (const int err = posix_spawn_file_actions_init(&actions); err != 0) {
    return core::error_from_io(err);
  }
  posix_spawnattr_t attributes;
  if (const int err = posix_spawnattr_init(&attributes); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return core::error_from_io(err);
  }
  int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (err == 0) {
    err = stdout_fd >= 0
              ? posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO)
              : posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const sigset_t defaults = every_signal();
  sigset_t none;
  sigemptyset(&none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (err == 0) err = posix_spawnattr_setsigmask(&attributes, &none);
  if (err == 0) err = posix_spawnattr_setpgroup(&attributes, 0);
  if (err == 0) {
    err = posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = 0;
  // glibc reports a failed exec (a missing program among them) as this call's result.
  if (err == 0) {
    err = posix_spawnp(&pid, pointers.front(), &actions, &attributes, pointers.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return core::error_from_io(err);
  return pid;
}

struct Pipe {
  core::UniqueFd read;
  core::UniqueFd write;
};

core::Result<Pipe> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return core::error_from_io(errno);
  return Pipe{core::UniqueFd(ends[0]), core::UniqueFd(ends[1])};
}

// One of the child's streams, read without waiting; each piece read goes to `take`,
// which may refuse it.
struct ChildStream {
  core::UniqueFd fd;
  std::function<core::Status(std::string_view)> take;
};

// Takes up to `most` bytes of what `stream` holds, without waiting. At its end, or when
// it fails to read, it is closed, so that the child's writes to it fail instead of
// waiting.
core::Status take_from(ChildStream& stream, std::size_t most) {
  char buffer[kReadPiece];
  while (most > 0 && stream.fd.valid()) {
    const ssize_t n = read(stream.fd.get(), buffer, std::min(most, sizeof buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      stream.fd.reset();
      break;
    }
    PELMAR_CHECK(stream.take(std::string_view(buffer, static_cast<std::size_t>(n))));
    most -= static_cast<std::size_t>(n);
  }
  return core::ok_status();
}

// Reads the streams of `program` (named `name`) as they come until it has exited, so
// that it never waits on a full pipe; then takes what they already hold, and no more.
// Their end is not waited for: a process that it left behind may hold them open for
// ever. One still running past `bound` is ended, with a line that says so.
core::Status read_until_exit(WaitedProgram& program, const std::string& name,
                             ChildStream (&streams)[2],
                             std::optional<std::chrono::milliseconds> bound) {
  using std::chrono::steady_clock;
  std::optional<steady_clock::time_point> deadline;
  if (bound) deadline = steady_clock::now() + *bound;
  // Only this process holds the reading ends: the child's writes still wait for room.
  for (ChildStream& stream : streams) {
    const int fd = stream.fd.get();
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  while (true) {
    if (PELMAR_TRY(program.exited())) {
      // All that it wrote is in its pipes by now; what a process it left behind writes
      // later is no part of it.
      for (ChildStream& stream : streams) {
        int held = 0;
        if (stream.fd.valid() && ioctl(stream.fd.get(), FIONREAD, &held) == 0) {
          PELMAR_CHECK(take_from(stream, static_cast<std::size_t>(held)));
        }
      }
      return core::ok_status();
    }
    std::chrono::milliseconds wait = kExitLook;
    if (deadline) {
      const steady_clock::time_point now = steady_clock::now();
      if (now >= *deadline) {
        program.end();
        const std::string ended =
            name + " did not exit within " + duration_text(*bound) + " and was ended";
        core::write_stderr_line("[pelmar] " + ended);
        return core::CoreError::other(ended);
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    // poll passes over the entry of a stream that has ended (-1).
    pollfd watched[2] = {{streams[0].fd.get(), POLLIN, 0}, {streams[1].fd.get(), POLLIN, 0}};
    if (poll(watched, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      return core::error_from_io(errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].revents != 0) PELMAR_CHECK(take_from(streams[i], kReadPiece));
    }
  }
}

// Runs `argv` until it exits, or until `bound`, with its standard error passed on as
// named lines; with `output` up to `most` bytes of its standard output are collected
// there, otherwise it goes to /dev/null. A program given up on is ended with its group.
core::Result<Ending> run_program(const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> bound,
                                 std::string* output, std::size_t most) {
  if (argv.empty() || argv.front().empty()) return no_program();
  Pipe errors = PELMAR_TRY(make_pipe());
  Pipe answer;
  if (output != nullptr) answer = PELMAR_TRY(make_pipe());
  const int answer_fd = answer.write.valid() ? answer.write.get() : -1;
  WaitedProgram program(PELMAR_TRY(WaitedGroups::instance().start(
      [&] { return spawn_program(argv, answer_fd, errors.write.get()); })));
  answer.write.reset();
  errors.write.reset();
  const std::string name = argv.front().substr(argv.front().rfind('/') + 1);
  ChildErrorLines lines(argv.front());
  core::Status read;
  {
    // Closed before the program is ended or reaped: should reading fail, its writes then
    // fail instead of waiting for room.
    const auto collect = [&](std::string_view bytes) -> core::Status {
      if (bytes.size() > most - output->size()) {
        return core::CoreError::other(name + " wrote more than " + size_text(most) +
                                      " to its standard output");
      }
      output->append(bytes);
      return core::ok_status();
    };
    const auto pass_on = [&lines](std::string_view bytes) {
      lines.take(bytes);
      return core::ok_status();
    };
    ChildStream streams[2] = {{std::move(answer.read), collect}, {std::move(errors.read), pass_on}};
    read = read_until_exit(program, name, streams, bound);
  }
  lines.finish();
  PELMAR_CHECK(read);
  return program.reap();
}

}  // namespace

void keep_only_standard_streams_on_exec() {
  // Also what another thread opened without close-on-exec.
  syscall(SYS_close_range, STDERR_FILENO + 1U, ~0U, CLOSE_RANGE_CLOEXEC);
}

core::Result<int> run_program_and_wait(const std::vector<std::string>& argv,
                                       std::optional<std::chrono::milliseconds> bound) {
  const Ending ending = PELMAR_TRY(run_program(argv, bound, nullptr, 0));
  return ending.status;
}

core::Result<ProgramOutput> run_program_for_output(const std::vector<std::string>& argv,
                                                   std::size_t most) {
  ProgramOutput result;
  const Ending ending = PELMAR_TRY(run_program(argv, std::nullopt, &result.output, most));
  result.status = ending.status;
  result.signal = ending.signal;
  return result;
}

void end_waited_programs() { WaitedGroups::instance().end_all(); }

core::Status start_detached_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return no_program();
  const std::string program = PELMAR_TRY(find_program(argv.front()));
  std::vector<char*> pointers = exec_arguments(argv);
  const sigset_t defaults = every_signal();

  // The grandchild writes its error number here when it cannot exec; a successful exec
  // closes the pipe's last writer without a word.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return core::error_from_io(errno);
  core::UniqueFd report_read(report[0]);
  core::UniqueFd report_write(report[1]);

  const pid_t middle = fork();
  if (middle < 0) return core::error_from_io(errno);
  if (middle == 0) {
    // The middle child leaves a session of its own behind and ends at once, so the
    // launcher is adopted by init and nobody here has to reap it.
    setsid();
    const pid_t launcher = fork();
    if (launcher < 0) report_and_exit(report[1], errno);
    if (launcher > 0) _exit(0);
    exec_detached(program.c_str(), pointers.data(), defaults, report[1]);
  }
  report_write.reset();
  // Only reaps it: whether the program started is the report's to say. A parent that
  // ignores SIGCHLD had it reaped already, and the wait fails (ECHILD).
  static_cast<void>(wait_for(middle));

  int errnum = 0;
  std::size_t got = 0;
  while (got < sizeof errnum) {
    const ssize_t n =
        read(report_read.get(), reinterpret_cast<char*>(&errnum) + got, sizeof errnum - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof errnum) return core::error_from_io(errnum);
  return core::ok_status();
}

}  // namespace pelmar::app
