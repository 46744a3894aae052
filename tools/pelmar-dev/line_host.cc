#include "line_host.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace pelmar::dev {
namespace {

// How often a writer waiting for the output looks whether it should give up, and the
// reader runs its `waiting`.
constexpr auto kWritePoll = std::chrono::milliseconds(100);

std::string json_text(const core::Json& value) {
  return core::write_json(value, core::JsonStyle::Compact);
}

std::string answer_line(const std::string& id, const app::CommandAnswer& got) {
  if (got.ok()) return R"({"id":)" + id + R"(,"ok":)" + got.text() + "}";
  return R"({"id":)" + id + R"(,"error":)" + json_text(core::Json(got.text())) + "}";
}

}  // namespace

void LineHost::set_reader(std::function<void()> waiting) {
  reader_waiting_ = std::move(waiting);
  reader_ = std::this_thread::get_id();
}

void LineHost::emit_event(std::string_view name, const std::string& payload_json) {
  write_line(R"({"event":)" + json_text(core::Json(name)) + R"(,"payload":)" + payload_json + "}");
}

core::Status LineHost::spawn(std::string label, std::function<void()> body) {
  workers_.join_finished();
  return workers_.spawn(std::move(label), std::move(body));
}

void LineHost::request_exit(int code) {
  // Nothing waits in a stdio buffer: every line went out through write(2).
  std::_Exit(code);
}

void LineHost::answer(const std::string& id, const app::CommandAnswer& got) {
  write_line(answer_line(id, got));
}

std::uint64_t LineHost::open_command(std::string id) {
  std::lock_guard lock(open_mutex_);
  open_.emplace(next_open_, std::move(id));
  return next_open_++;
}

void LineHost::answer_open(std::uint64_t command, const app::CommandAnswer& got) {
  const OutputTurn turn(*this);
  std::unique_lock open(open_mutex_);
  const auto node = open_.extract(command);
  open.unlock();
  if (node) write_locked(answer_line(node.mapped(), got));
}

bool LineHost::workers_done() {
  workers_.join_finished();
  return workers_.empty();
}

bool LineHost::output_gone() {
  // The write end of a pipe whose reader has gone reports POLLERR; a file never does.
  pollfd output{.fd = STDOUT_FILENO, .events = 0, .revents = 0};
  if (!output_gone_ && poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0) {
    output_gone_ = true;
  }
  return output_gone_;
}

void LineHost::end_now() {
  give_up_at_ = Clock::now() + kLastWrites;
  // The turn and open_mutex_ stay held to the end: no answer comes twice and no line is
  // cut short. A writer whose turn it is gives up by kLastWrites, unless it is this
  // thread, come here from its own write: its line goes out first.
  bool my_turn = false;
  {
    std::lock_guard lock(turn_mutex_);
    my_turn = writer_ == std::this_thread::get_id();
  }
  if (!my_turn) take_turn(nullptr);
  finish_line(nullptr);
  open_mutex_.lock();
  const app::CommandAnswer cancelled =
      app::CommandAnswer::error(core::user_message(core::CoreError::cancelled()));
  for (const auto& [command, id] : open_) write_locked(answer_line(id, cancelled));
  std::_Exit(0);
}

void LineHost::take_turn(const std::function<void()>* waiting) {
  std::unique_lock lock(turn_mutex_);
  const auto free = [this] { return writer_ == std::thread::id(); };
  while (!free()) {
    if (waiting) {
      lock.unlock();
      (*waiting)();
      lock.lock();
    }
    turn_given_.wait_for(lock, kWritePoll, free);
  }
  writer_ = std::this_thread::get_id();
}

void LineHost::give_turn() {
  {
    std::lock_guard lock(turn_mutex_);
    writer_ = std::thread::id();
  }
  turn_given_.notify_one();
}

void LineHost::write_line(const std::string& line) {
  const OutputTurn turn(*this);
  write_locked(line);
}

void LineHost::write_locked(const std::string& line) {
  line_ = line + "\n";
  line_out_ = 0;
  finish_line(waiting_here());
}

void LineHost::finish_line(const std::function<void()>* waiting) {
  // No more than a pipe takes at once, and only once it has room: a write(2) then never
  // blocks, so a reader that stops reading holds a writer only until it gives up.
  while (line_out_ < line_.size() && !output_gone_) {
    pollfd output{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
    const int ready = poll(&output, 1, static_cast<int>(kWritePoll.count()));
    if (ready < 0 && errno != EINTR) {
      output_gone_ = true;
    } else if (ready <= 0) {
      if (Clock::now() >= give_up_at_.load()) {
        output_gone_ = true;
      } else if (waiting) {
        (*waiting)();
      }
    } else {
      const std::size_t chunk = std::min<std::size_t>(line_.size() - line_out_, PIPE_BUF);
      const ssize_t wrote = write(STDOUT_FILENO, line_.data() + line_out_, chunk);
      if (wrote >= 0) {
        line_out_ += static_cast<std::size_t>(wrote);
      } else if (errno != EINTR && errno != EAGAIN) {
        output_gone_ = true;  // EPIPE: nobody reads; any other error loses lines all the same
      }
    }
  }
}

const std::function<void()>* LineHost::waiting_here() const {
  return reader_.load() == std::this_thread::get_id() ? &reader_waiting_ : nullptr;
}

}  // namespace pelmar::dev
