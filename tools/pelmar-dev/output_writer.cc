#include "output_writer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "shell/child_process.h"
#include "base/standard_descriptors.h"
#include "small_thread.h"

namespace pelmar::dev {
namespace {

// How often the reader runs its `waiting` while it waits for room, and drain() looks
// whether standard error has stalled.
constexpr auto kReaderPoll = std::chrono::milliseconds(100);
// How long an output that took nothing although poll found room (a terminal with room
// for less than a line break's two bytes) is left before it is tried again: a pause, not
// a spin.
constexpr auto kRetry = std::chrono::milliseconds(10);
// The writer's thread, as ps, top and a debugger name it.
constexpr const char* kThreadName = "serve-output";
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

void keep_earliest(std::optional<OutputWriter::Clock::time_point>& until,
                   OutputWriter::Clock::time_point when) {
  if (!until || when < *until) until = when;
}

// Whether `fd` reports that nobody reads it any more.
bool hung_up(int fd) {
  pollfd output{.fd = fd, .events = 0, .revents = 0};
  return poll(&output, 1, 0) > 0 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

// What became of an output in one round of the writer's thread.
struct Outcome {
  std::size_t took = 0;
  bool nothing = false;                // it took nothing although it had room
  bool left = false;                   // its reader left
  std::optional<std::string> failure;  // it failed, in words
};

std::string unwritten_answers_line(std::size_t count) {
  return "pelmar-dev: standard output took nothing for " +
         std::to_string(OutputStream::kStall.count()) + " ms at the end: " + std::to_string(count) +
         (count == 1 ? " answer" : " answers") + " left unwritten\n";
}

}  // namespace

OutputWriter::OutputWriter(int output_fd, int error_fd, int input_fd)
    : input_fd_(input_fd),
      out_(output_fd, /*answers=*/true),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!same_output(output_fd, error_fd)) err_.emplace(error_fd, /*answers=*/false);
}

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
  PELMAR_CHECK(out_.start());
  if (err_) PELMAR_CHECK(err_->start());
  const auto started = start_small_thread(
      kThreadName, kWriterStackBytes,
      [](void* self) -> void* {
        static_cast<OutputWriter*>(self)->run();
        return nullptr;
      },
      this);
  if (!started) return started.error();
  thread_ = *started;
  return core::ok_status();
}

void OutputWriter::set_reader(std::function<void()> waiting) {
  reader_waiting_ = std::move(waiting);
  reader_ = std::this_thread::get_id();
}

void OutputWriter::post(std::string line) {
  line += '\n';
  queue_line(To::Out, std::move(line), std::nullopt, /*event=*/true);
}

void OutputWriter::post_answer(const std::string& id, const app::CommandAnswer& got) {
  queue_line(To::Out, answer_line(id, got), std::nullopt, /*event=*/false);
}

void OutputWriter::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  queue_line(To::Err, std::move(text), std::nullopt, /*event=*/false);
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
  queue_line(To::Out, answer_line(id, got), owed, /*event=*/false);
}

void OutputWriter::queue_line(To to, std::string line, std::optional<std::uint64_t> owed,
                              bool event) {
  OutputStream& target = stream(to);
  std::unique_lock lock(mu_);
  if (to == To::Out) {
    const auto room = [&] {
      return target.gone() || target.has_room(line.size()) || (event && end_began_);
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
  }
  if (target.gone()) return;
  // Paid once only: the last stop may have answered it while this waited.
  if (owed && owed_.erase(*owed) == 0) return;
  const OutputStream::Line kind = to == To::Err ? OutputStream::Line::Diagnostic
                                  : event       ? OutputStream::Line::Event
                                                : OutputStream::Line::Answer;
  target.push(std::move(line), kind);
  if (!target.writing()) wake();
}

void OutputWriter::begin_end() {
  std::lock_guard lock(mu_);
  mark_end_began();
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
  while (!(out_.drained() && (!err_ || err_->drained() || err_->stalled(Clock::now())))) {
    written_.wait_for(lock, kReaderPoll);
  }
}

void OutputWriter::mark_end_began() {
  if (end_began_) return;
  end_began_ = Clock::now();
  written_.notify_all();  // events waiting for room wait no more
}

void OutputWriter::wake() {
  const std::uint64_t one = 1;
  static_cast<void>(write(wake_fd_.get(), &one, sizeof one));
}

void OutputWriter::queue_last_answers() {
  const app::CommandAnswer cancelled =
      app::CommandAnswer::error(core::user_message(core::CoreError::cancelled()));
  std::deque<std::string> last;
  for (const auto& [owed, id] : owed_) last.push_back(answer_line(id, cancelled));
  owed_.clear();
  out_.push_front(std::move(last));
}

void OutputWriter::lose(OutputStream& lost, const std::optional<std::string>& failure) {
  lost.lose();
  written_.notify_all();
  if (&lost != &out_) return;
  out_gone_ = true;
  mark_end_began();
  if (!failure) return;
  exit_code_ = 1;
  stream(To::Err).push("pelmar-dev: " + core::standard_output_failure(*failure) + "\n",
                       OutputStream::Line::Diagnostic);
}

void OutputWriter::say_unwritten_answers() {
  if (unwritten_said_ || !out_.output().stall_is_failure()) return;
  unwritten_said_ = true;
  const std::size_t count = out_.unwritten_answers();
  if (count == 0) return;
  exit_code_ = 1;
  stream(To::Err).push(unwritten_answers_line(count), OutputStream::Line::Diagnostic);
}

void OutputWriter::run() {
  int watched_input = input_fd_;
  std::optional<Clock::time_point> last_stop;  // once made
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    std::array<OutputStream*, 2> streams{&out_, err_ ? &*err_ : nullptr};
    // The one deadline: the last stop follows the beginning of the end by kLastStop,
    // wherever the outputs stand.
    const Clock::time_point now = Clock::now();
    if (!last_stop && end_began_ && now >= *end_began_ + kLastStop) {
      queue_last_answers();  // after the line being written, which is finished first
      last_stop = now;
      for (OutputStream* stream : streams) {
        if (stream) stream->restart_stall_clock(now);
      }
    }
    std::optional<Clock::time_point> until;
    bool all_out = true;  // of the lines that some reader takes
    for (OutputStream* stream : streams) {
      if (!stream) continue;
      if (stream->advance(now)) written_.notify_all();
      if (last_stop && stream == &out_ && stream->stalled(now)) say_unwritten_answers();
      if (stream->gone() || !stream->writing() || stream->stalled(now)) continue;
      all_out = false;
      if (last_stop) keep_earliest(until, stream->stalls_at());
    }
    if (last_stop) {
      const Clock::time_point bound = *last_stop + kLastWrites;
      // Nothing waits in a stdio buffer: every line went out through write(2).
      if (all_out || now >= bound) {
        // A dialog that a command still waits for would outlive the process.
        app::end_waited_programs();
        std::_Exit(exit_code_);
      }
      keep_earliest(until, bound);
    } else if (end_began_) {
      keep_earliest(until, *end_began_ + kLastStop);
    }

    // Each output is watched for its reader leaving even while nothing is written to it,
    // and no more once it has gone, and polled for room while a line waits for it.
    std::array<pollfd, 6> fds{};
    std::array<bool, 2> wants_room{};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      OutputStream* stream = streams[i];
      fds[2 * i] = {.fd = -1, .events = 0, .revents = 0};
      fds[2 * i + 1] = {.fd = -1, .events = 0, .revents = 0};
      if (!stream || stream->gone()) continue;
      fds[2 * i].fd = stream->output().end_fd();
      const std::optional<Clock::time_point> paused = stream->paused_until(now);
      if (paused) keep_earliest(until, *paused);
      wants_room[i] = stream->writing() && !paused;
      if (wants_room[i]) fds[2 * i + 1] = stream->output().room();
    }
    fds[4] = {.fd = wake_fd_.get(), .events = POLLIN, .revents = 0};
    fds[5] = {.fd = watched_input, .events = 0, .revents = 0};
    lock.unlock();

    std::array<Outcome, 2> outcomes{};
    bool hung_up_input = false;
    if (poll(fds.data(), fds.size(), poll_timeout(until)) > 0) {
      if (fds[4].revents != 0) {
        std::uint64_t count = 0;
        static_cast<void>(read(wake_fd_.get(), &count, sizeof count));
      }
      // The writer of the input has closed it, although lines may still wait in it.
      if (fds[5].revents != 0) {
        hung_up_input = (fds[5].revents & POLLHUP) != 0;
        watched_input = -1;
      }
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (!streams[i]) continue;
        Outcome& outcome = outcomes[i];
        NonBlockingOutput& output = streams[i]->output();
        if ((fds[2 * i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
          // A pipe whose reader has left reports POLLERR, with or without a write; a
          // terminal's other side that has closed, POLLHUP; the writing process's end of
          // its pair, POLLHUP once it is gone.
          outcome.failure = output.end_failure();
          outcome.left = !outcome.failure;
        } else if (wants_room[i] && fds[2 * i + 1].revents != 0) {
          const ssize_t wrote = output.write_some(streams[i]->rest());
          if (wrote > 0) {
            outcome.took = static_cast<std::size_t>(wrote);
          } else if (wrote == 0) {
            outcome.nothing = !output.under_way();
          } else if (errno == EPIPE || errno == ECONNRESET || hung_up(output.fd())) {
            outcome.left = true;
          } else {
            outcome.failure = output.failure(errno);  // ENOSPC, EIO, EFBIG: nothing more is taken
          }
        }
      }
    }

    lock.lock();
    if (hung_up_input) mark_end_began();
    for (std::size_t i = 0; i < streams.size(); ++i) {
      OutputStream* stream = streams[i];
      const Outcome& outcome = outcomes[i];
      if (!stream || stream->gone()) continue;
      if (outcome.left || outcome.failure) {
        lose(*stream, outcome.failure);
      } else if (outcome.took > 0) {
        stream->took(outcome.took, Clock::now());
      } else if (outcome.nothing) {
        stream->retry_at(Clock::now() + kRetry);
      }
    }
  }
}

}  // namespace pelmar::dev
