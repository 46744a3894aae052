#include "output_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/task.h"

namespace pelmar::dev {
namespace {

// How often the reader runs its `waiting` while it waits for room.
constexpr auto kReaderPoll = std::chrono::milliseconds(100);
// The writer's thread holds a few lines' worth of locals and calls nothing deep.
constexpr std::size_t kWriterStackBytes = 512 * 1024;

std::string answer_line(const std::string& id, const app::CommandAnswer& got) {
  if (got.ok()) return R"({"id":)" + id + R"(,"ok":)" + got.text() + "}\n";
  return R"({"id":)" + id + R"(,"error":)" +
         core::write_json(core::Json(got.text()), core::JsonStyle::Compact) + "}\n";
}

// A description of the pipe `fd` of its own, opened non-blocking, so that a write never
// waits whoever else writes to the pipe; invalid for anything but a pipe (a file's
// description carries its offset, a socket cannot be opened anew).
core::UniqueFd non_blocking_pipe(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return core::UniqueFd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
}

// Milliseconds from now to `until` for poll, rounded up so that a wake-up is never early.
int poll_timeout(std::optional<OutputWriter::Clock::time_point> until) {
  if (!until) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*until - OutputWriter::Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace

OutputWriter::OutputWriter(int output_fd, int input_fd)
    : input_fd_(input_fd),
      own_output_(non_blocking_pipe(output_fd)),
      output_fd_(own_output_.valid() ? own_output_.get() : output_fd),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

OutputWriter::~OutputWriter() {
  if (!thread_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake();
  }
  pthread_join(*thread_, nullptr);
}

core::Status OutputWriter::start() {
  if (!wake_fd_.valid()) return core::error_from_io(errno);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kWriterStackBytes);
  pthread_t thread;
  const int failed = pthread_create(
      &thread, &attributes,
      [](void* self) -> void* {
        static_cast<OutputWriter*>(self)->run();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attributes);
  if (failed != 0) return core::task_start_error("serve output", core::os_error_text(failed));
  thread_ = thread;
  return core::ok_status();
}

void OutputWriter::set_reader(std::function<void()> waiting) {
  reader_waiting_ = std::move(waiting);
  reader_ = std::this_thread::get_id();
}

void OutputWriter::post(std::string line) {
  line += '\n';
  queue_line(std::move(line), std::nullopt);
}

void OutputWriter::post_answer(const std::string& id, const app::CommandAnswer& got) {
  queue_line(answer_line(id, got), std::nullopt);
}

std::uint64_t OutputWriter::owe_answer(std::string id) {
  std::lock_guard lock(mu_);
  owed_.emplace(next_owed_, std::move(id));
  return next_owed_++;
}

void OutputWriter::post_owed_answer(std::uint64_t owed, const app::CommandAnswer& got) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    const auto found = owed_.find(owed);
    if (found == owed_.end()) return;  // the last stop answered it
    id = found->second;
  }
  queue_line(answer_line(id, got), owed);
}

void OutputWriter::queue_line(std::string line, std::optional<std::uint64_t> owed) {
  std::unique_lock lock(mu_);
  const auto room = [&] {
    return gone_ || queued_bytes_ == 0 || queued_bytes_ + line.size() <= kMaxQueuedBytes;
  };
  if (reader_.load() == std::this_thread::get_id()) {
    while (!room()) {
      lock.unlock();
      reader_waiting_();
      lock.lock();
      written_.wait_for(lock, kReaderPoll, room);
    }
  } else {
    written_.wait(lock, room);
  }
  if (gone_) return;
  // Paid once only: the last stop may have answered it while this waited.
  if (owed && owed_.erase(*owed) == 0) return;
  queued_bytes_ += line.size();
  queued_.push_back(std::move(line));
  if (idle_) {
    idle_ = false;
    wake();
  }
}

void OutputWriter::begin_end() {
  std::lock_guard lock(mu_);
  if (end_began_) return;
  end_began_ = Clock::now();
  wake();
}

std::optional<OutputWriter::Clock::time_point> OutputWriter::end_began() const {
  std::lock_guard lock(mu_);
  return end_began_;
}

void OutputWriter::drain() {
  std::unique_lock lock(mu_);
  written_.wait(lock, [&] { return gone_ || queued_bytes_ == 0; });
}

void OutputWriter::exit_now(int code) {
  std::unique_lock lock(mu_);
  exit_code_ = code;
  const Clock::time_point now = Clock::now();
  last_stop_ = last_stop_ ? std::min(*last_stop_, now) : now;
  wake();
  for (;;) written_.wait(lock);
}

void OutputWriter::wake() {
  const std::uint64_t one = 1;
  static_cast<void>(write(wake_fd_.get(), &one, sizeof one));
}

void OutputWriter::queue_last_answers() {
  const app::CommandAnswer cancelled =
      app::CommandAnswer::error(core::user_message(core::CoreError::cancelled()));
  std::deque<std::string> last;
  for (const auto& [owed, id] : owed_) {
    last.push_back(answer_line(id, cancelled));
    queued_bytes_ += last.back().size();
  }
  owed_.clear();
  queued_.insert(queued_.begin(), std::make_move_iterator(last.begin()),
                 std::make_move_iterator(last.end()));
}

void OutputWriter::lose_output() {
  gone_ = true;
  queued_.clear();
  queued_bytes_ = 0;
  if (!end_began_) end_began_ = Clock::now();
  written_.notify_all();
}

void OutputWriter::run() {
  std::string line;     // being written, with its line break
  std::size_t out = 0;  // of it
  int watched_input = input_fd_;
  std::optional<Clock::time_point> last_writes_end;  // once the last stop is made
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (out == line.size() && !line.empty()) {
      queued_bytes_ -= line.size();
      line.clear();
      out = 0;
      written_.notify_all();
    }
    // The one deadline: the last stop follows the beginning of the end by kLastStop,
    // unless an exit asked for it sooner, wherever the output stands.
    std::optional<Clock::time_point> until = last_writes_end;
    if (!last_writes_end) {
      if (!last_stop_ && end_began_) last_stop_ = *end_began_ + kLastStop;
      if (last_stop_ && Clock::now() >= *last_stop_) {
        queue_last_answers();  // after the line being written, which is finished first
        last_writes_end = Clock::now() + kLastWrites;
      }
      until = last_writes_end ? last_writes_end : last_stop_;
    }
    if (line.empty() && !queued_.empty()) {
      line = std::move(queued_.front());
      queued_.pop_front();
    }
    if (last_writes_end && (line.empty() || gone_ || Clock::now() >= *last_writes_end)) {
      // Nothing waits in a stdio buffer: every line went out through write(2).
      std::_Exit(exit_code_);
    }
    idle_ = line.empty();
    lock.unlock();

    pollfd fds[] = {
        {.fd = output_fd_, .events = static_cast<short>(line.empty() ? 0 : POLLOUT), .revents = 0},
        {.fd = wake_fd_.get(), .events = POLLIN, .revents = 0},
        {.fd = watched_input, .events = 0, .revents = 0},
    };
    bool lost = false;
    bool hung_up = false;
    if (poll(fds, std::size(fds), poll_timeout(until)) > 0) {
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        static_cast<void>(read(wake_fd_.get(), &count, sizeof count));
      }
      // The writer of the input has closed it, although lines may still wait in it.
      if (fds[2].revents != 0) {
        hung_up = (fds[2].revents & POLLHUP) != 0;
        watched_input = -1;
      }
      // A pipe whose reader has left reports POLLERR, with or without a write.
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        lost = true;
      } else if ((fds[0].revents & POLLOUT) != 0 && !line.empty()) {
        // No more than a pipe surely takes once poll finds room, so that a descriptor
        // that blocks does not.
        const std::size_t chunk = std::min<std::size_t>(line.size() - out, PIPE_BUF);
        const ssize_t wrote = write(output_fd_, line.data() + out, chunk);
        if (wrote >= 0) {
          out += static_cast<std::size_t>(wrote);
        } else if (errno != EINTR && errno != EAGAIN) {
          lost = true;  // EPIPE: nobody reads; any other error loses lines all the same
        }
      }
    }

    lock.lock();
    idle_ = false;
    if (hung_up && !end_began_) end_began_ = Clock::now();
    if (lost && !gone_) {
      lose_output();
      line.clear();
      out = 0;
    }
  }
}

}  // namespace pelmar::dev
