#include "output_writer.h"

#include <poll.h>
#include <sys/eventfd.h>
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
// How long an output that took nothing although poll found room (a terminal with room
// for less than a line break's two bytes) is left before it is tried again: a pause, not
// a spin.
constexpr auto kRetry = std::chrono::milliseconds(10);
// The writer's thread, as ps, top and a debugger name it.
constexpr const char* kThreadName = "serve-output";
// The writer's thread holds a few lines' worth of locals and calls nothing deep.
constexpr std::size_t kWriterStackBytes = 512 * 1024;

std::string answer_line(const std::string& id, const app::CommandAnswer& got) {
  if (got.ok()) return R"({"id":)" + id + R"(,"ok":)" + got.text() + "}\n";
  return R"({"id":)" + id + R"(,"error":)" +
         core::write_json(core::Json(got.text()), core::JsonStyle::Compact) + "}\n";
}

// Milliseconds from now to `until` for poll, rounded up so that a wake-up is never early.
int poll_timeout(std::optional<OutputWriter::Clock::time_point> until) {
  if (!until) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*until - OutputWriter::Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace

OutputWriter::OutputWriter(int output_fd, int error_fd, int input_fd)
    : input_fd_(input_fd),
      out_(output_fd),
      err_(error_fd),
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
  pthread_setname_np(thread, kThreadName);
  thread_ = thread;
  return core::ok_status();
}

void OutputWriter::set_reader(std::function<void()> waiting) {
  reader_waiting_ = std::move(waiting);
  reader_ = std::this_thread::get_id();
}

void OutputWriter::post(std::string line) {
  line += '\n';
  queue_line({std::move(line), Stream::Out}, std::nullopt);
}

void OutputWriter::post_answer(const std::string& id, const app::CommandAnswer& got) {
  queue_line({answer_line(id, got), Stream::Out}, std::nullopt);
}

void OutputWriter::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  queue_line({std::move(text), Stream::Err}, std::nullopt);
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
  queue_line({answer_line(id, got), Stream::Out}, owed);
}

bool OutputWriter::is_gone(Stream stream) const {
  return stream == Stream::Out ? out_gone_.load() : err_gone_;
}

void OutputWriter::queue_line(Line line, std::optional<std::uint64_t> owed) {
  std::unique_lock lock(mu_);
  const auto room = [&] {
    return is_gone(line.to) || queued_bytes_ == 0 ||
           queued_bytes_ + line.text.size() <= kMaxQueuedBytes;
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
  if (is_gone(line.to)) return;
  // Paid once only: the last stop may have answered it while this waited.
  if (owed && owed_.erase(*owed) == 0) return;
  queued_bytes_ += line.text.size();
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

void OutputWriter::request_exit(int code) {
  {
    std::lock_guard lock(mu_);
    exit_code_ = code;
  }
  exit_requested_ = true;
  begin_end();
}

std::optional<OutputWriter::Clock::time_point> OutputWriter::end_began() const {
  std::lock_guard lock(mu_);
  return end_began_;
}

int OutputWriter::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

void OutputWriter::drain() {
  std::unique_lock lock(mu_);
  written_.wait(lock, [&] { return queued_bytes_ == 0; });
}

void OutputWriter::wake() {
  const std::uint64_t one = 1;
  static_cast<void>(write(wake_fd_.get(), &one, sizeof one));
}

void OutputWriter::queue_last_answers() {
  if (out_gone_) {
    owed_.clear();
    return;
  }
  const app::CommandAnswer cancelled =
      app::CommandAnswer::error(core::user_message(core::CoreError::cancelled()));
  std::deque<Line> last;
  for (const auto& [owed, id] : owed_) {
    last.push_back({answer_line(id, cancelled), Stream::Out});
    queued_bytes_ += last.back().text.size();
  }
  owed_.clear();
  queued_.insert(queued_.begin(), std::make_move_iterator(last.begin()),
                 std::make_move_iterator(last.end()));
}

void OutputWriter::lose(Stream stream) {
  if (stream == Stream::Out) {
    out_gone_ = true;
    if (!end_began_) end_began_ = Clock::now();
  } else {
    err_gone_ = true;
  }
  std::erase_if(queued_, [&](const Line& line) {
    if (line.to != stream) return false;
    queued_bytes_ -= line.text.size();
    return true;
  });
  written_.notify_all();
}

void OutputWriter::run() {
  Line line;            // being written
  std::size_t out = 0;  // of it
  int watched_input = input_fd_;
  std::optional<Clock::time_point> last_stop;  // once made
  Clock::time_point last_taken;                // a byte the reader took, since the last stop
  std::optional<Clock::time_point> retry_at;   // the output took nothing although it had room
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (!line.text.empty() && out == line.text.size()) {
      queued_bytes_ -= line.text.size();
      line = {};
      out = 0;
      written_.notify_all();
    }
    // The one deadline: the last stop follows the beginning of the end by kLastStop,
    // wherever the output stands.
    const Clock::time_point now = Clock::now();
    if (!last_stop && end_began_ && now >= *end_began_ + kLastStop) {
      queue_last_answers();  // after the line being written, which is finished first
      last_stop = now;
      last_taken = now;
    }
    if (line.text.empty() && !queued_.empty()) {
      line = std::move(queued_.front());
      queued_.pop_front();
    }
    std::optional<Clock::time_point> until;
    if (last_stop) {
      const Clock::time_point bound = *last_stop + kLastWrites;
      const Clock::time_point stalled = last_taken + kStall;
      // Nothing waits in a stdio buffer: every line went out through write(2).
      if (line.text.empty() || now >= bound || now >= stalled) std::_Exit(exit_code_);
      until = std::min(bound, stalled);
    } else if (end_began_) {
      until = *end_began_ + kLastStop;
    }
    if (retry_at && now >= *retry_at) retry_at.reset();
    if (retry_at) until = until ? std::min(*until, *retry_at) : *retry_at;
    const bool wants_room = !line.text.empty() && !retry_at;
    const NonBlockingOutput& target = line.to == Stream::Out ? out_ : err_;
    idle_ = line.text.empty();
    lock.unlock();

    // Standard output is watched for its reader leaving even while nothing is written to
    // it, and no more once it has gone; standard error only while a line waits for it.
    pollfd fds[] = {
        {.fd = out_gone_ ? -1 : out_.poll_fd(),
         .events = static_cast<short>(wants_room && line.to == Stream::Out ? POLLOUT : 0),
         .revents = 0},
        {.fd = wants_room && line.to == Stream::Err ? err_.poll_fd() : -1,
         .events = POLLOUT,
         .revents = 0},
        {.fd = wake_fd_.get(), .events = POLLIN, .revents = 0},
        {.fd = watched_input, .events = 0, .revents = 0},
    };
    std::optional<Stream> lost;
    bool hung_up = false;
    if (poll(fds, std::size(fds), poll_timeout(until)) > 0) {
      if (fds[2].revents != 0) {
        std::uint64_t count = 0;
        static_cast<void>(read(wake_fd_.get(), &count, sizeof count));
      }
      // The writer of the input has closed it, although lines may still wait in it.
      if (fds[3].revents != 0) {
        hung_up = (fds[3].revents & POLLHUP) != 0;
        watched_input = -1;
      }
      const short ready = fds[line.to == Stream::Out ? 0 : 1].revents;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        // A pipe whose reader has left reports POLLERR, with or without a write.
        lost = Stream::Out;
      } else if (wants_room && ready != 0) {
        const ssize_t wrote = target.write_some(std::string_view(line.text).substr(out));
        if (wrote > 0) {
          out += static_cast<std::size_t>(wrote);
          last_taken = Clock::now();
        } else if (wrote == 0) {
          retry_at = Clock::now() + kRetry;
        } else {
          lost = line.to;  // EPIPE: nobody reads; ENOSPC, EIO: nothing more is taken
        }
      }
    }

    lock.lock();
    idle_ = false;
    if (hung_up && !end_began_) end_began_ = Clock::now();
    if (lost && !is_gone(*lost)) {
      if (line.to == *lost && !line.text.empty()) {
        queued_bytes_ -= line.text.size();
        line = {};
        out = 0;
      }
      lose(*lost);
    }
  }
}

}  // namespace pelmar::dev
