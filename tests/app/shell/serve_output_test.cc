// `pelmar-dev serve`'s two outputs, whatever they are (a pipe, a terminal of either side, a
// socket, a file, a device) and however they are read: never, slowly, in bursts, or by a
// reader that leaves.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/serve_support.h"
#include "base/json.h"
#include "support/pelmar_dev_process.h"
#include "support/runnable_wait.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::testing::OutputKind;
using core::testing::PelmarDevProcess;
using core::testing::put_file;
using testing::Clock;
using testing::kChooserLeftOpen;
using testing::StandInChooser;

// `count` copies of `line`, one line each.
std::string repeated(const std::string& line, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += line + "\n";
  return lines;
}

// `count` requests of `cmd`, one line each, their ids counting up from `first`.
std::string numbered(const std::string& cmd, int first, int count) {
  std::string lines;
  for (int id = first; id < first + count; ++id) {
    lines += Json{{"id", id}, {"cmd", cmd}}.dump() + "\n";
  }
  return lines;
}

// A file chooser that writes warnings to its standard error a line at a time, then what
// its input is, and closes with nothing chosen.
constexpr const char* kChooserThatWarns =
    "#!/bin/sh\n"
    "i=1; while [ $i -le 40 ]; do echo \"stand-in warning $i\" >&2; i=$((i + 1)); done\n"
    "echo \"input $(readlink /proc/$$/fd/0)\" >&2\n"
    "exit 1\n";
// As many as serve runs at once, and more.
constexpr int kWarningChoosers = 40;
// Its lines as serve passes them on: named after it.
constexpr std::string_view kChooserWarning = "zenity: stand-in warning ";
constexpr std::string_view kChooserInput = "zenity: input ";

// Whether `line` is one that kChooserThatWarns wrote, whole: a warning with its number,
// or one word that names its input (the test checks which).
bool is_chooser_line(std::string_view line) {
  if (line.starts_with(kChooserInput)) {
    line.remove_prefix(kChooserInput.size());
    return !line.empty() && line.find_first_of(" \"{}") == std::string_view::npos;
  }
  if (!line.starts_with(kChooserWarning)) return false;
  line.remove_prefix(kChooserWarning.size());
  return !line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos;
}

// Every line that the output carries is whole (an answer or event, or one of serve's own
// lines of standard error, or a child's, where it shares the output), and the bytes after
// the last line break (a line begun when the process ended) are the start of one line,
// nothing glued to it.
void expect_whole_lines(const std::string& output) {
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    if (line == testing::kFrontendReadyLine || is_chooser_line(line)) continue;
    EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded())
        << "not a line of its own (" << line.size() << " bytes): " << line.substr(0, 80);
  }
  EXPECT_EQ(output.find(R"({"id")", start + 1), std::string::npos) << "a line glued to a begun one";
  EXPECT_EQ(output.find("[pelmar]", start + 1), std::string::npos) << "a line glued to a begun one";
  EXPECT_EQ(output.find("zenity:", start + 1), std::string::npos) << "a line glued to a begun one";
}

// The ids of the answers (as written, "null" too), in the order they came.
std::vector<std::string> answer_ids(const std::string& output) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const Json line = Json::parse(output.substr(start, end - start), nullptr, false);
    if (line.is_object() && line.contains("id")) ids.push_back(line["id"].dump());
  }
  return ids;
}

// How many answers each id got.
std::map<std::string, int> answers_by_id(const std::vector<std::string>& ids) {
  std::map<std::string, int> answers;
  for (const std::string& id : ids) ++answers[id];
  return answers;
}

// The answers of `block` come one after another, and some other answer (of a line still
// waiting when they were written) comes after them.
void expect_one_block_ahead(const std::vector<std::string>& ids,
                            const std::map<std::string, int>& block) {
  const auto in_block = [&](const std::string& id) { return block.contains(id); };
  const auto first = std::find_if(ids.begin(), ids.end(), in_block);
  const auto last = std::find_if(ids.rbegin(), ids.rend(), in_block).base();
  if (first == ids.end()) return;  // none came: the count says so
  EXPECT_TRUE(std::all_of(first, last, in_block)) << "another answer among the block";
  EXPECT_NE(last, ids.end()) << "nothing after the block: it went out last";
}

// How a row's reader takes serve's output. A paced reader (Steady, Trickle, Bursts) of a
// row that wants every answer keeps its pace only up to kReadFastFrom (reader_pace()).
enum class Reader {
  Never,    // reads nothing
  Leaves,   // goes away once bytes wait for it (a pipe: once it is full)
  Steady,   // 4 KiB every 20 ms
  Trickle,  // 4 KiB every 100 ms
  Bursts,   // all that waits, every 200 ms
  AtExit,   // a file, read once serve has exited (or /dev/full, which takes nothing)
};

// Where a row's serve has its standard error.
enum class Errors {
  Inherited,  // the test's own
  ToOutput,   // 2>&1
  File,       // a file, which must hold exactly the row's `errors`
  Full,       // /dev/full: every write fails with ENOSPC
};

struct OutputCase {
  std::string name;
  OutputKind output;
  Errors errors;
  Reader reader;
  std::string script;  // in far more answers than the output holds
  // The answers each id must get, exactly, of a reader that reads; no other id gets two.
  std::map<std::string, int> answered;
  int status = 0;
  std::string error_lines{};         // Errors::File
  bool output_non_blocking = false;  // ChildStreams::output_non_blocking
  // The answers in `answered` come as one block with some answer after it: they went out
  // ahead of lines still waiting.
  bool answered_ahead = false;
};

std::map<std::string, int> each_once(int first, int count) {
  std::map<std::string, int> ids;
  for (int id = first; id < first + count; ++id) ids[std::to_string(id)] = 1;
  return ids;
}

// `ids`, and the id null `count` times more.
std::map<std::string, int> with_null(std::map<std::string, int> ids, int count) {
  ids["null"] += count;
  return ids;
}

// Long answers, among serve's own lines of standard error: more than the writer holds, each
// followed by three lines of standard error.
constexpr int kLongAnswers = 60;

std::string long_answers_and_stderr_lines() {
  std::string script;
  for (int id = 1; id <= kLongAnswers; ++id) {
    script += Json{{"id", id}, {"cmd", std::string(30000, 'x')}}.dump() + "\n" +
              repeated(testing::kFrontendReady, 3);
  }
  return script;
}

std::vector<OutputCase> output_cases() {
  const std::string invalid_lines = repeated("x", 1000);
  const std::string picks_and_invalid_lines = numbered("pick_folder", 1, 100) + invalid_lines;
  const std::map<std::string, int> picks_and_invalid_lines_answered =
      with_null(each_once(1, 100), 1000);
  // Each long answer once, and `frontend_ready`, which has no id, three times as often.
  const std::map<std::string, int> long_answers_and_stderr_lines_answered =
      with_null(each_once(1, kLongAnswers), 3 * kLongAnswers);
  std::vector<OutputCase> cases = {
      {"a_command_answered_on_a_worker",
       OutputKind::Pipe,
       Errors::Inherited,
       Reader::Never,
       repeated(R"({"cmd":"get_config"})", 1500),
       {}},
      {"a_command_answered_as_it_is_read",
       OutputKind::Pipe,
       Errors::Inherited,
       Reader::Never,
       repeated(R"({"cmd":"get_transfer_settings"})", 1500),
       {}},
      {"lines_that_are_no_request",
       OutputKind::Pipe,
       Errors::Inherited,
       Reader::Never,
       repeated("x", 3000),
       {}},
      {"an_answer_longer_than_the_pipe_its_reader_gone_meanwhile",
       OutputKind::Pipe,
       Errors::Inherited,
       Reader::Leaves,
       repeated(R"({"cmd":")" + std::string(70000, 'x') + R"("})", 1),
       {}},
      // The answers of the lines that are no request all but fill the pipe: the
      // "cancelled" answers at the last stop find no room.
      {"commands_still_owed_at_the_last_stop_behind_a_full_pipe",
       OutputKind::Pipe,
       Errors::Inherited,
       Reader::Never,
       repeated("x", 840) + numbered("pick_folder", 1, 100),
       {}},
      // The answer takes 20 s, and the last stop comes in its middle: the bound cuts it.
      // Of all the rows, this serve alone writes until its very deadline, and then ends a
      // process that holds the answer several times over: a larger one left too little of
      // the bound for that on a busy machine.
      {"a_long_answer_read_slowly_but_steadily_commands_still_owed",
       OutputKind::Pipe,
       Errors::Inherited,
       Reader::Steady,
       numbered("pick_folder", 1, 100) +
           repeated(R"({"id":0,"cmd":")" + std::string(4'000'000, 'x') + R"("})", 1),
       {}},
      // Their "cancelled" answers take a second of the reader's pace.
      {"thousands_of_commands_owed_at_the_last_stop_read_slowly_but_steadily", OutputKind::Pipe,
       Errors::Inherited, Reader::Steady, numbered("pick_folder", 1, 5000), each_once(1, 5000)},
      // A reader that takes nothing for a while between bursts takes them all before the
      // bound, as long as it never stops for the stall's length.
      {"thousands_of_commands_owed_at_the_last_stop_read_in_bursts", OutputKind::Pipe,
       Errors::Inherited, Reader::Bursts, numbered("pick_folder", 1, 8000), each_once(1, 8000)},
      {"an_answer_longer_than_the_pipe_read_slowly_but_steadily", OutputKind::Pipe,
       Errors::Inherited, Reader::Steady,
       R"({"id":1,"cmd":")" + std::string(300'000, 'x') + "\"}\n", each_once(1, 1)},
      // Half a MiB of answers still waits at the last stop (the reader takes less than
      // 40 KiB a second before it): the "cancelled" answers go out next, ahead of them.
      {"the_last_answers_go_out_ahead_of_the_lines_waiting", OutputKind::Pipe, Errors::Inherited,
       Reader::Trickle,
       numbered("pick_folder", 1, 100) +
           [] {
             std::string lines;
             for (int id = 101; id <= 136; ++id) {
               lines += Json{{"id", id}, {"cmd", std::string(30000, 'x')}}.dump() + "\n";
             }
             return lines;
           }(),
       each_once(1, 100), 0, "", false, true},
      // The answers go out in pieces as the reader makes room.
      {"a_pipe_with_standard_error_on_it", OutputKind::Pipe, Errors::ToOutput, Reader::Steady,
       long_answers_and_stderr_lines(), long_answers_and_stderr_lines_answered},
      {"a_file_with_standard_error_on_it", OutputKind::File, Errors::ToOutput, Reader::AtExit,
       long_answers_and_stderr_lines(), long_answers_and_stderr_lines_answered},
      // Standard error that takes nothing costs only its own lines, even with answers
      // waiting for the reader when it fails.
      {"standard_error_on_a_device_that_takes_nothing", OutputKind::Pipe, Errors::Full,
       Reader::Steady,
       repeated("x", 2000) + repeated(testing::kFrontendReady, 10) + numbered("get_config", 1, 100),
       with_null(each_once(1, 100), 2010)},
      // A failed output is no reader that left: the status and one line say so.
      {"a_device_that_takes_nothing",
       OutputKind::Full,
       Errors::File,
       Reader::AtExit,
       invalid_lines,
       {},
       1,
       "pelmar-dev: cannot write to standard output: No space left on device (os error 28)\n"},
      // Made non-blocking by the program that shares it: a write that finds it full is no
      // output gone, and waits for room.
      {"a_terminal_master_side_made_non_blocking_read_slowly_but_steadily",
       OutputKind::TerminalMaster, Errors::Inherited, Reader::Steady, picks_and_invalid_lines,
       picks_and_invalid_lines_answered, 0, "", true},
  };
  for (const auto& [kind, name] : {std::pair{OutputKind::Terminal, "a_terminal"},
                                   std::pair{OutputKind::TerminalMaster, "a_terminal_master_side"},
                                   std::pair{OutputKind::Socket, "a_socket"}}) {
    const std::string prefix = name;
    cases.push_back(
        {prefix + "_never_read", kind, Errors::Inherited, Reader::Never, invalid_lines, {}});
    cases.push_back({prefix + "_read_slowly_but_steadily", kind, Errors::Inherited, Reader::Steady,
                     picks_and_invalid_lines, picks_and_invalid_lines_answered});
    cases.push_back({prefix + "_left_by_its_reader",
                     kind,
                     Errors::Inherited,
                     Reader::Leaves,
                     picks_and_invalid_lines,
                     {}});
  }
  return cases;
}

// What serve's writer may spend of the processor over the end, up to shortly before its
// last stop: it waits on the clock and the outputs, and a loop of it that never sleeps
// spends all of the time.
constexpr const char* kWriterThread = "serve-output";
constexpr auto kBeforeTheLastStop = std::chrono::milliseconds(12500);
constexpr std::chrono::duration<double> kWriterCpu = std::chrono::milliseconds(500);
// Midway through serve's last writes: they run from its last stop, 13 s after its input
// closed, for 1.5 s at most.
constexpr auto kReadFastFrom = std::chrono::milliseconds(13750);

// How long a paced reader waits after each read, if at all. Up to kReadFastFrom it keeps
// its pace, so that lines still wait for it at the last stop and it takes the last writes
// slowly for a while; then, where its row wants every answer, it reads as fast as it can,
// so that whether each answer comes does not hang on how often the machine lets it read.
// Only a row that checks the bound alone keeps the pace to the end.
std::chrono::milliseconds reader_pace(const OutputCase& c, bool fast_now) {
  if (fast_now && !c.answered.empty()) return std::chrono::milliseconds(0);
  if (c.reader == Reader::Steady) return std::chrono::milliseconds(20);
  return std::chrono::milliseconds(c.reader == Reader::Trickle ? 100 : 200);
}

// What one row's run saw.
struct RowRun {
  std::string output;         // all that the reader read
  std::string errors;         // Errors::File
  std::optional<int> status;  // none: still running at the bound, and killed
  std::chrono::duration<double> writer_cpu{};
  // How long, from shortly before the last stop to serve's exit, one of serve's threads,
  // the reader or the sampler (KeptWaiting) was kept waiting for a processor while
  // runnable: the machine's part in the row's time.
  std::chrono::nanoseconds kept_waiting{};
  int runs = 1;         // of the row, this one included
  std::string failure;  // a step that never came
};

// Runs one row's serve in `dir` up to its exit.
RowRun run_row(const OutputCase& c, const fs::path& dir) {
  RowRun run;
  fs::create_directories(dir);
  const fs::path output_file = dir / "output";
  core::testing::ChildStreams streams{.input = true,
                                      .output = c.output,
                                      .output_file = output_file,
                                      .output_non_blocking = c.output_non_blocking,
                                      .errors_to_output = c.errors == Errors::ToOutput,
                                      .own_session = true};
  if (c.errors == Errors::File) streams.errors_file = dir / "errors";
  if (c.errors == Errors::Full) streams.errors_file = "/dev/full";
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()}, streams);
  // Serve is up and reading (its start-up is no part of the bound): it answered its first
  // command, or took it where its answers are read only after its exit.
  serve.write_line(R"({"id":0,"cmd":"get_config"})");
  if (c.reader != Reader::AtExit) {
    const std::optional<Json> first = serve.next_line(Clock::now() + std::chrono::seconds(30));
    if (!first || first->value("id", -1) != 0) {
      run.failure = "serve never answered its first command";
      return run;
    }
  } else if (const auto taken = core::testing::wait_until([&] { return !serve.input_unread(); },
                                                          std::chrono::seconds(30),
                                                          "serve to take its first command");
             !taken) {
    run.failure = taken.message();
    return run;
  }
  // How long the machine kept serve or this reader from running over serve's end.
  core::testing::KeptWaiting kept_waiting(serve.pid());
  // Written while the reader reads, then closed; then what serve's writer spends of the
  // processor over the end.
  std::atomic<bool> closed_yet{false};
  Clock::time_point closed;
  std::thread feeder([&] {
    std::string script = c.script;
    script.pop_back();
    serve.write_line(script);
    serve.close_input();
    closed = Clock::now();
    closed_yet = true;
    kept_waiting.count_from(closed + kBeforeTheLastStop);
    const auto before = serve.thread_cpu_time(kWriterThread);
    // A point on serve's schedule; a writer that has ended spends nothing more.
    std::this_thread::sleep_until(closed + kBeforeTheLastStop);
    run.writer_cpu = serve.thread_cpu_time(kWriterThread) - before;
  });
  const auto bound = [&] {
    return closed_yet ? closed + testing::kServeExitLimit : Clock::now() + std::chrono::seconds(1);
  };
  switch (c.reader) {
    case Reader::Leaves:
      if (const auto full = core::testing::wait_until(
              [&] {
                return c.output == OutputKind::Pipe ? serve.output_full() : serve.output_unread();
              },
              std::chrono::seconds(30), "the output to wait for its reader");
          !full) {
        run.failure = full.message();
      }
      serve.close_output();
      break;
    case Reader::Steady:
    case Reader::Trickle:
    case Reader::Bursts:
      for (;;) {
        // Until the input is closed the reader looks again every second.
        const bool bound_known = closed_yet;
        const auto pace = reader_pace(c, bound_known && Clock::now() >= closed + kReadFastFrom);
        const std::optional<std::string> bytes = serve.read_bytes(
            c.reader == Reader::Bursts || pace.count() == 0 ? 65536 : 4096, bound());
        if (!bytes) {
          if (bound_known) break;  // the end of the output, or the bound
          continue;
        }
        run.output += *bytes;
        std::this_thread::sleep_for(pace);
      }
      break;
    case Reader::Never:
    case Reader::AtExit:
      break;
  }
  feeder.join();
  // By itself: one killed by a signal (SIGPIPE) did not exit.
  run.status = serve.exit_status(closed + testing::kServeExitLimit);
  // What it wrote before its exit that the reader has not read yet.
  if (c.reader == Reader::Steady || c.reader == Reader::Trickle || c.reader == Reader::Bursts) {
    while (auto bytes = serve.read_bytes(65536, Clock::now() + std::chrono::seconds(5))) {
      run.output += *bytes;
    }
  }
  if (c.output == OutputKind::File) run.output = core::testing::read_file(output_file);
  if (c.errors == Errors::File) run.errors = core::testing::read_file(dir / "errors");
  run.kept_waiting = kept_waiting.total();
  return run;
}

// How many rows run at once: one for each processor the test may use. A row spends most
// of its time waiting on serve's clock, but it loads the machine as it starts (a serve
// that answers 1,500 commands on workers takes seconds of processor time in a sanitizer
// build) and over its last 1.5 s, when serve writes its last answers and its reader must
// take them: rows started together reach those seconds together. Measured on two cores
// that another test loop kept busy, four rows at once lost answers at the bound (1 run of
// 3), eight held serve past it; one per processor lost none.
std::size_t rows_at_once() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int processors = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  return static_cast<std::size_t>(std::max(processors, 1));
}

// What a row's run must show: its status, a writer that slept, every line whole and, of a
// reader that reads, an answer to every command.
void expect_row(const OutputCase& c, const RowRun& run) {
  SCOPED_TRACE(c.name);
  SCOPED_TRACE(::testing::Message()
               << "run " << run.runs << " of the row, kept waiting for a processor for "
               << std::chrono::duration_cast<std::chrono::milliseconds>(run.kept_waiting).count()
               << " ms over serve's end");
  if (!run.failure.empty()) {
    ADD_FAILURE() << run.failure;
    return;
  }
  EXPECT_TRUE(run.status.has_value())
      << "still running " << testing::kServeExitLimit.count() << " s after its input closed";
  if (run.status) {
    EXPECT_EQ(*run.status, c.status);
  }
  EXPECT_LT(run.writer_cpu, kWriterCpu);
  if (c.errors == Errors::File) {
    EXPECT_EQ(run.errors, c.error_lines);
  }
  expect_whole_lines(run.output);
  if (c.reader == Reader::Never || c.reader == Reader::Leaves) return;
  std::vector<std::string> ids = answer_ids(run.output);
  std::erase(ids, "0");
  if (c.answered_ahead) expect_one_block_ahead(ids, c.answered);
  const std::map<std::string, int> answers = answers_by_id(ids);
  for (const auto& [id, count] : answers) {
    const auto wanted = c.answered.find(id);
    EXPECT_EQ(count, wanted == c.answered.end() ? 1 : wanted->second) << "answers of id " << id;
  }
  for (const auto& [id, count] : c.answered) {
    EXPECT_TRUE(answers.contains(id)) << "no answer for id " << id;
  }
}

// Serve's last writes end 14.5 s after its input closed, half a second before the bound. A
// run that fails while the machine kept the row (serve, its reader, the sampler) waiting
// for a processor longer than that over serve's end shows nothing of serve's schedule: the
// row runs again, kRunsOfARow times at most, and only its last run's failures count. Only
// the kernel's count of time spent runnable excuses a run: a serve that waits on its clock
// or its reader sleeps, so one that misses its time by itself fails at once.
constexpr auto kKeptWaitingExcused = std::chrono::milliseconds(500);
constexpr int kRunsOfARow = 5;

// Runs the row and judges it (expect_row()), as often as the rule above allows; answers
// the run judged.
RowRun run_and_expect_row(const OutputCase& c, const fs::path& dir) {
  for (int n = 1;; ++n) {
    RowRun run = run_row(c, dir / ("run-" + std::to_string(n)));
    run.runs = n;
    ::testing::TestPartResultArray failures;
    {
      const ::testing::ScopedFakeTestPartResultReporter held(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      expect_row(c, run);
    }
    if (failures.size() > 0 && run.kept_waiting > kKeptWaitingExcused && n < kRunsOfARow) {
      continue;
    }
    for (int i = 0; i < failures.size(); ++i) {
      const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
      ADD_FAILURE_AT(failure.file_name(), failure.line_number()) << failure.message();
    }
    return run;
  }
}

// No reader of the answers can hold serve past its exit bound, whatever its output is (a
// pipe, a terminal of either side, a socket, a file, a device), whichever thread answers
// and however many commands are still owed an answer: one that never reads, one that
// leaves, one that reads slowly. Every line read is whole, serve spends next to no
// processor time however the reader behaves, and a reader that reads gets an answer to
// every command unless the bound cuts a long answer short. Every row waits on serve's
// clock for 13 to 16 s: they run side by side, rows_at_once() of them, and one that the
// machine kept from running over its end runs again (run_and_expect_row()).
TEST(ServeOutputTest, NoReaderOfTheAnswersHoldsTheExit) {
  const StandInChooser chooser(kChooserLeftOpen);
  const std::vector<OutputCase> cases = output_cases();
  const core::testing::TempDir dir;
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> runners;
  for (std::size_t n = 0; n < std::min(rows_at_once(), cases.size()); ++n) {
    runners.emplace_back([&] {
      for (std::size_t i; (i = next++) < cases.size();) {
        run_and_expect_row(cases[i], dir / cases[i].name);
      }
    });
  }
}

// The programs serve starts (here choosers, started while serve writes long answers in
// pieces to a reader that makes room for each) share its output when standard error is
// on it (2>&1): what they write to standard error comes out as whole lines of serve's
// own, named after them, between the answers and never inside one, and none of them
// reads serve's input, which carries the commands.
TEST(ServeOutputTest, ChildrenWriteWholeLinesBetweenTheAnswersAndReadNoCommand) {
  const StandInChooser chooser(kChooserThatWarns);
  std::string script;
  for (int id = 101; id <= 130; ++id) {
    script += Json{{"id", id}, {"cmd", std::string(30000, 'x')}}.dump() + "\n";
  }
  std::map<std::string, int> answered = each_once(1, kWarningChoosers);
  answered.merge(each_once(101, 30));
  const OutputCase c{"children_on_a_shared_pipe",
                     OutputKind::Pipe,
                     Errors::ToOutput,
                     Reader::Steady,
                     script + numbered("pick_folder", 1, kWarningChoosers),
                     answered};
  const core::testing::TempDir dir;
  const RowRun run = run_and_expect_row(c, dir / c.name);
  // A chooser that ended before serve's last stop was answered with what it chose, after
  // all its lines; one still running then (or still waiting for its turn, as the ones
  // over what serve runs at once may on a machine that runs them slowly) was answered
  // "cancelled", and what it writes later goes nowhere. So every chooser that ended said
  // what its input is, and so did no more than all of them.
  std::vector<std::string> inputs;
  int ended = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = run.output.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = run.output.substr(start, end - start);
    if (line.starts_with(kChooserInput)) {
      inputs.push_back(line);
      continue;
    }
    const Json answer = Json::parse(line, nullptr, false);
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_number_integer()) {
      continue;
    }
    const int id = answer["id"].get<int>();
    if (id >= 1 && id <= kWarningChoosers && answer.value("error", "") != "cancelled") ++ended;
  }
  ASSERT_GT(ended, 0) << "no chooser ended before the last stop";
  EXPECT_GE(static_cast<int>(inputs.size()), ended);
  EXPECT_LE(static_cast<int>(inputs.size()), kWarningChoosers);
  for (const std::string& input : inputs) {
    EXPECT_EQ(input, std::string(kChooserInput) + "/dev/null");
  }
}

// The count that a line of serve's own standard error says was lost, if it is that line.
std::optional<int> lost_lines(const std::string& line) {
  const std::string prefix = "pelmar-dev: standard error was not read for a while: ";
  if (!line.starts_with(prefix)) return std::nullopt;
  const std::string rest = line.substr(prefix.size());
  const std::size_t digits = rest.find(' ');
  const std::string unit = rest.substr(digits);
  if (digits == 0 || digits == std::string::npos ||
      (unit != " lines lost" && unit != " line lost")) {
    return std::nullopt;
  }
  return std::stoi(rest.substr(0, digits));
}

// A script that runs serve with both outputs on pipes and reads only the answers (until
// the end, or never) leaves serve's standard error unread, and so does a program that
// hands serve a terminal's master side for it and leaves the terminal unread: that holds
// no answer, no command and not the exit. Its lines beyond its budget are dropped, and
// once it is read one line says how many.
TEST(ServeOutputTest, AnUnreadStandardErrorHoldsNoAnswer) {
  // Far more lines of standard error (one for each `frontend_ready`) than the output and
  // its budget hold, in rounds whose answers the test reads.
  constexpr int kRounds = 25;
  constexpr int kPerRound = 1000;
  std::string round = repeated(testing::kFrontendReady, kPerRound);
  round.pop_back();
  for (const auto& [kind, name] :
       {std::pair{OutputKind::Pipe, "a pipe"},
        std::pair{OutputKind::TerminalMaster, "a terminal's master side"}}) {
    SCOPED_TRACE(name);
    const core::testing::TempDir dir;
    PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                           core::testing::ChildStreams{.input = true, .errors_to_test = kind});
    for (int i = 0; i < kRounds; ++i) {
      serve.write_line(round);
      for (int answer = 0; answer < kPerRound; ++answer) {
        ASSERT_TRUE(serve.next_line(Clock::now() + std::chrono::seconds(30)))
            << "round " << i << " answer " << answer;
      }
    }
    // Each answer comes within 2 s, not counting the time that the machine kept serve or
    // the test from running.
    core::testing::KeptWaiting kept_waiting(serve.pid());
    kept_waiting.count_from(Clock::now());
    for (int id = 1; id <= 20; ++id) {
      const Clock::time_point asked = Clock::now();
      const std::chrono::nanoseconds kept_before = kept_waiting.total();
      serve.write_line(Json{{"id", id}, {"cmd", "get_config"}}.dump());
      const std::optional<Json> answer = serve.next_line(asked + std::chrono::seconds(30));
      const auto took = Clock::now() - asked - (kept_waiting.total() - kept_before);
      ASSERT_TRUE(answer) << "no answer to " << id;
      EXPECT_LT(took, std::chrono::seconds(2)) << "the answer to " << id;
      EXPECT_EQ(answer->value("id", 0), id);
    }

    int whole = 0;
    int lost = 0;
    while (whole + lost < kRounds * kPerRound) {
      const std::optional<std::string> line =
          serve.next_error_line(Clock::now() + std::chrono::seconds(30));
      ASSERT_TRUE(line) << whole << " lines read, " << lost << " said lost";
      if (*line == testing::kFrontendReadyLine) {
        ++whole;
      } else if (const std::optional<int> count = lost_lines(*line)) {
        lost += *count;
      } else {
        ADD_FAILURE() << "not a whole line: " << *line;
      }
    }
    EXPECT_EQ(whole + lost, kRounds * kPerRound);
    EXPECT_GT(lost, 0);
    // Later lines are written again, and nothing more is said lost.
    serve.write_line(testing::kFrontendReady);
    ASSERT_TRUE(serve.next_line(Clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(serve.next_error_line(Clock::now() + std::chrono::seconds(30)),
              testing::kFrontendReadyLine);

    // Unread again at the end, more than the output holds: a write of it waits.
    for (int i = 0; i < 2; ++i) {
      serve.write_line(round);
      for (int answer = 0; answer < kPerRound; ++answer) {
        ASSERT_TRUE(serve.next_line(Clock::now() + std::chrono::seconds(30)));
      }
    }
    serve.close_input();
    const Clock::time_point closed = Clock::now();
    EXPECT_EQ(serve.wait(closed + testing::kServeExitLimit), 0);
    EXPECT_LT(Clock::now() - closed, testing::kServeGrace);
  }
}

// A reader that leaves (`| head -1`) ends serve at once, however many answers wait for it
// (more than its budget: the reading thread waits for room) or none (serve has nothing to
// write, so only the output itself says that its reader left), and although its input
// stays open: what waits is dropped, and nothing waits for room any more.
TEST(ServeOutputTest, AReaderThatLeavesEndsServeWhateverWaitsForIt) {
  // Their answers fill every page of the pipe, and the budget; the last line waits in the
  // input.
  std::string long_answers = repeated(Json{{"cmd", std::string(30000, 'x')}}.dump(), 38);
  long_answers.pop_back();
  for (const auto& [name, script] :
       {std::pair{"more than the budget", long_answers}, std::pair{"nothing", std::string()}}) {
    SCOPED_TRACE(name);
    const core::testing::TempDir dir;
    PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                           /*with_input=*/true);
    serve.write_line(R"({"id":0,"cmd":"get_config"})");
    ASSERT_TRUE(serve.next_line(Clock::now() + std::chrono::seconds(30)));
    if (!script.empty()) {
      serve.write_line(script);
      ASSERT_TRUE(core::testing::wait_until([&] { return serve.output_full(); },
                                            std::chrono::seconds(30),
                                            "the answers to fill the pipe"));
    }
    serve.close_output();
    const Clock::time_point left = Clock::now();
    EXPECT_EQ(serve.wait(left + testing::kServeExitLimit), 0);
    EXPECT_LT(Clock::now() - left, testing::kServeGrace);
  }
}

// A test that writes to a serve that has ended is told so, and goes on: the write fails
// the test, where a SIGPIPE would end the test program and every test after it.
TEST(ServeOutputTest, AWriteToAServeThatHasEndedFailsOnlyTheTest) {
  const core::testing::TempDir dir;
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                         /*with_input=*/true);
  serve.signal(SIGKILL);
  EXPECT_EQ(serve.wait(), -1);
  ::testing::TestPartResultArray failures;
  {
    const ::testing::ScopedFakeTestPartResultReporter held(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    serve.write_line(R"({"id":1,"cmd":"get_config"})");
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("Broken pipe"),
            std::string::npos)
      << failures.GetTestPartResult(0).message();
}

}  // namespace
}  // namespace pelmar::app
