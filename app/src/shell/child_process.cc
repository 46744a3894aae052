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
#include <string_view>
#include <utility>

#include "base/unique_fd.h"
#include "shell/child_error_lines.h"

extern char** environ;

namespace pelmar::app {
namespace {

// The search path when PATH is not set, as the C library's exec functions use it.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";
// The most that one read of a child's stream takes.
constexpr std::size_t kReadPiece = 16384;

core::CoreError no_program() { return core::error_from_io(std::string("no program to start")); }

// The argument list as exec takes it; the strings stay owned by `argv`.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Waits for `pid`, repeating after interruptions.
core::Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::error_from_io(errno);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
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
// signal's default action and none blocked. The child keeps only its standard streams:
// descriptors that another thread opened without close-on-exec must not reach it either.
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
  if (err == 0) {
    err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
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

// One of the child's streams, read without waiting; each piece read goes to `take`.
struct ChildStream {
  core::UniqueFd fd;
  std::function<void(std::string_view)> take;
};

// Takes up to `most` bytes of what `stream` holds, without waiting. At its end, or when
// it fails to read, it is closed, so that the child's writes to it fail instead of
// waiting.
void take_from(ChildStream& stream, std::size_t most) {
  char buffer[kReadPiece];
  while (most > 0 && stream.fd.valid()) {
    const ssize_t n = read(stream.fd.get(), buffer, std::min(most, sizeof buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      stream.fd.reset();
      return;
    }
    stream.take(std::string_view(buffer, static_cast<std::size_t>(n)));
    most -= static_cast<std::size_t>(n);
  }
}

// Reads the child's streams as they come until the child `pid` has exited, so that it
// never waits on a full pipe; then takes what they already hold, and no more. Their end
// is not waited for: a process that the child left behind may hold them open for ever.
core::Status read_until_exit(pid_t pid, ChildStream (&streams)[2]) {
  // Through syscall: glibc 2.36 declares pidfd_open without C linkage for C++.
  const core::UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)));
  if (!exited.valid()) return core::error_from_io(errno);
  // Only this process holds the reading ends: the child's writes still wait for room.
  for (ChildStream& stream : streams) {
    const int fd = stream.fd.get();
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  while (true) {
    // poll passes over the entry of a stream that has ended (-1).
    pollfd watched[3] = {{streams[0].fd.get(), POLLIN, 0},
                         {streams[1].fd.get(), POLLIN, 0},
                         {exited.get(), POLLIN, 0}};
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return core::error_from_io(errno);
    }
    const bool exited_now = watched[2].revents != 0;
    for (int i = 0; i < 2; ++i) {
      if (!exited_now) {
        if (watched[i].revents != 0) take_from(streams[i], kReadPiece);
        continue;
      }
      // All that the child wrote is in its pipes by now; what a process it left behind
      // writes later is no part of it.
      int held = 0;
      if (streams[i].fd.valid() && ioctl(streams[i].fd.get(), FIONREAD, &held) == 0) {
        take_from(streams[i], static_cast<std::size_t>(held));
      }
    }
    if (exited_now) return core::ok_status();
  }
}

// Runs `argv` until it exits, with its standard error passed on as named lines; with
// `output` its standard output is collected there, otherwise it goes to /dev/null.
core::Result<int> run_program(const std::vector<std::string>& argv, std::string* output) {
  Pipe errors = PELMAR_TRY(make_pipe());
  Pipe answer;
  if (output != nullptr) answer = PELMAR_TRY(make_pipe());
  const pid_t pid = PELMAR_TRY(
      spawn_program(argv, answer.write.valid() ? answer.write.get() : -1, errors.write.get()));
  answer.write.reset();
  errors.write.reset();
  ChildErrorLines lines(argv.front());
  core::Status read;
  {
    // Closed before the wait: should reading fail, the child's writes then fail instead of
    // waiting for room.
    ChildStream streams[2] = {
        {std::move(answer.read), [output](std::string_view bytes) { output->append(bytes); }},
        {std::move(errors.read), [&lines](std::string_view bytes) { lines.take(bytes); }}};
    read = read_until_exit(pid, streams);
  }
  lines.finish();
  const int status = PELMAR_TRY(wait_for(pid));
  PELMAR_CHECK(read);
  return status;
}

}  // namespace

void keep_only_standard_streams_on_exec() {
  // Also what another thread opened without close-on-exec.
  syscall(SYS_close_range, STDERR_FILENO + 1U, ~0U, CLOSE_RANGE_CLOEXEC);
}

core::Result<int> run_program_and_wait(const std::vector<std::string>& argv) {
  return run_program(argv, nullptr);
}

core::Result<ProgramOutput> run_program_for_output(const std::vector<std::string>& argv) {
  ProgramOutput result;
  result.status = PELMAR_TRY(run_program(argv, &result.output));
  return result;
}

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
  if (auto waited = wait_for(middle); !waited) return std::move(waited).error();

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
