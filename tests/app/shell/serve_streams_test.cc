// `pelmar-dev serve`'s output streams: which outputs are one object, and so one stream; a
// reader that leaves while commands wait for room; a line of standard error dropped
// alone; a file whose writes wait in the kernel.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/serve_support.h"
#include "base/json.h"
#include "support/loop_image.h"
#include "support/pelmar_dev_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::testing::ChildStreams;
using core::testing::LoopImage;
using core::testing::OutputKind;
using core::testing::PelmarDevProcess;
using testing::Clock;

// For a step that comes at once, on a loaded machine.
constexpr auto kStep = std::chrono::seconds(30);

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A row's script: long answers, each followed by a line of standard error and a short
// answer, then a last short answer.
constexpr int kFirstLong = 10;
constexpr int kLastLong = 49;
constexpr int kShort = 50;

// The command name of the long requests, whose answers name it: each ends a byte short
// of a pipe's page, so that a line of standard error written as a stream of its own finds
// room only after the next answer, out of order.
std::string long_command_name() {
  const std::size_t frame = std::string(R"({"id":10,"error":"Command  not found"})").size() + 1;
  std::size_t size = 4096;
  while ((size + frame) % 4096 != 4095) ++size;
  return std::string(size, 'x');
}

std::string long_answer(int id, const std::string& name) {
  return R"({"id":)" + std::to_string(id) + R"(,"error":"Command )" + name + R"( not found"})";
}

// Where a row's serve has its standard error, beside its standard output.
enum class ErrorsTo {
  OntoOutput,         // 2>&1
  Tty,                // /dev/tty, its controlling terminal, which its output is
  OutputOpenedAgain,  // 2>/dev/stdout: the output's object, a description of its own
  OtherTerminal,      // a terminal of its own
  OtherMasterSide,    // the master side of a terminal of its own
  FileOnOtherDevice,  // a file with the output file's number, of another file system
};

struct StreamsCase {
  std::string name;
  OutputKind output;
  ErrorsTo errors;
  bool one_object;  // the two reach one object
};

// What one row's run saw: each output's lines, read to its end.
struct StreamsRun {
  std::vector<std::string> output;
  std::vector<std::string> errors;  // of a standard error of its own
  int status = -1;
  std::string failure;  // a step that never came
  std::string skipped;  // why the row cannot run here
};

// Runs one row's script, read by a reader that begins after a while and then takes a
// little at a time.
StreamsRun run_streams_case(const StreamsCase& c, const fs::path& dir, const std::string& name) {
  StreamsRun run;
  ChildStreams streams{.input = true, .output = c.output};
  std::optional<LoopImage> output_disk;
  std::optional<LoopImage> errors_disk;
  switch (c.errors) {
    case ErrorsTo::OntoOutput:
      streams.errors_to_output = true;
      break;
    case ErrorsTo::Tty:
      streams.controlling_terminal = true;
      streams.errors_file = "/dev/tty";
      break;
    case ErrorsTo::OutputOpenedAgain:
      streams.errors_file = "/dev/stdout";
      break;
    case ErrorsTo::OtherTerminal:
      streams.errors_to_test = OutputKind::Terminal;
      break;
    case ErrorsTo::OtherMasterSide:
      streams.errors_to_test = OutputKind::TerminalMaster;
      break;
    case ErrorsTo::FileOnOtherDevice: {
      // Two new file systems alike number their first files alike.
      output_disk.emplace();
      errors_disk.emplace();
      if (!output_disk->unavailable().empty()) {
        run.skipped = output_disk->unavailable();
        return run;
      }
      streams.output_file = output_disk->path() / "output";
      streams.errors_file = errors_disk->path() / "errors";
      core::testing::put_file(streams.output_file, "", 0600);
      core::testing::put_file(*streams.errors_file, "", 0600);
      struct stat output_file {};
      struct stat errors_file {};
      stat(streams.output_file.c_str(), &output_file);
      stat(streams.errors_file->c_str(), &errors_file);
      if (output_file.st_ino != errors_file.st_ino || output_file.st_dev == errors_file.st_dev) {
        run.failure = "the two files are not of one number on two devices";
        return run;
      }
      break;
    }
  }
  fs::create_directories(dir);
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()}, streams);
  for (int id = kFirstLong; id <= kLastLong; ++id) {
    serve.write_line(Json{{"id", id}, {"cmd", name}}.dump());
    serve.write_line(testing::kFrontendReady);
  }
  serve.write_line(Json{{"id", kShort}, {"cmd", "get_config"}}.dump());
  // The reader's pace: serve has read the script, and finds its output full.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string output;
  if (c.output != OutputKind::File) {
    const Clock::time_point deadline = Clock::now() + kStep;
    const std::string last = R"({"id":)" + std::to_string(kShort) + ",";
    while (output.find(last) == std::string::npos) {
      const std::optional<std::string> bytes = serve.read_bytes(4096, deadline);
      if (!bytes) {
        run.failure = "the last answer never came";
        break;
      }
      output += *bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Read while serve runs: a terminal whose master side has gone drops what it holds.
  if (streams.errors_to_test) {
    const Clock::time_point deadline = Clock::now() + kStep;
    for (int id = kFirstLong; id <= kLastLong; ++id) {
      std::optional<std::string> line = serve.next_error_line(deadline);
      if (!line) break;
      run.errors.push_back(std::move(*line));
    }
  }
  serve.close_input();
  run.status = serve.wait(Clock::now() + testing::kServeExitLimit);
  if (c.output == OutputKind::File) {
    output = core::testing::read_file(streams.output_file);
  } else {
    while (auto bytes = serve.read_bytes(65536, Clock::now() + std::chrono::seconds(5))) {
      output += *bytes;
    }
  }
  run.output = lines_of(output);
  if (streams.errors_to_test) {
    while (auto line = serve.next_error_line(Clock::now() + std::chrono::seconds(1))) {
      run.errors.push_back(std::move(*line));
    }
  } else if (c.errors == ErrorsTo::FileOnOtherDevice) {
    run.errors = lines_of(core::testing::read_file(*streams.errors_file));
  }
  return run;
}

// What each line is, in a few words.
std::vector<std::string> what_lines(const std::vector<std::string>& lines,
                                    const std::string& name) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    const Json parsed = Json::parse(line, nullptr, false);
    const int id = parsed.is_object() && parsed["id"].is_number() ? parsed["id"].get<int>() : 0;
    if (line == testing::kFrontendReadyLine) {
      names.push_back("standard error's line");
    } else if (line == R"({"id":null,"ok":null})") {
      names.push_back("answer null");
    } else if ((id == kShort && parsed.contains("ok")) ||
               (id >= kFirstLong && id <= kLastLong && line == long_answer(id, name))) {
      names.push_back("answer " + std::to_string(id));
    } else {
      names.push_back("other (" + std::to_string(line.size()) + " bytes): " + line.substr(0, 80));
    }
  }
  return names;
}

// Two names of one object (2>&1, /dev/tty and the terminal's own name, one terminal opened
// twice) are one stream: a line of standard error between two answers comes out between
// them, whole, however the reader takes them. Two objects are two streams, even where
// they share a node (every terminal's master side is /dev/ptmx) or a node number (on
// two file systems): the line goes to standard error alone. The rows run side by side.
TEST(ServeStreamsTest, OneObjectIsOneStreamAndTwoAreTwo) {
  const std::vector<StreamsCase> cases = {
      {"standard_error_onto_the_output_pipe", OutputKind::Pipe, ErrorsTo::OntoOutput, true},
      {"a_terminal_and_dev_tty", OutputKind::Terminal, ErrorsTo::Tty, true},
      {"a_terminal_opened_twice", OutputKind::Terminal, ErrorsTo::OutputOpenedAgain, true},
      {"two_terminals", OutputKind::Terminal, ErrorsTo::OtherTerminal, false},
      {"two_terminal_master_sides", OutputKind::TerminalMaster, ErrorsTo::OtherMasterSide, false},
      {"two_files_of_one_number_on_two_devices", OutputKind::File, ErrorsTo::FileOnOtherDevice,
       false},
  };
  const std::string name = long_command_name();
  // What each side must carry.
  std::vector<std::string> both;
  std::vector<std::string> answers;
  std::vector<std::string> lines;
  for (int id = kFirstLong; id <= kLastLong; ++id) {
    // `frontend_ready` writes its line, then answers.
    both.insert(both.end(),
                {"answer " + std::to_string(id), "standard error's line", "answer null"});
    answers.insert(answers.end(), {"answer " + std::to_string(id), "answer null"});
    lines.push_back("standard error's line");
  }
  both.push_back("answer " + std::to_string(kShort));
  answers.push_back("answer " + std::to_string(kShort));
  const core::testing::TempDir dir;
  std::vector<StreamsRun> runs(cases.size());
  {
    std::vector<std::jthread> rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      rows.emplace_back(
          [&, i] { runs[i] = run_streams_case(cases[i], dir / cases[i].name, name); });
    }
  }
  std::string skipped;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const StreamsCase& c = cases[i];
    const StreamsRun& run = runs[i];
    SCOPED_TRACE(c.name);
    if (!run.skipped.empty()) {
      skipped += c.name + ": " + run.skipped + "; ";
      continue;
    }
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(what_lines(run.output, name), c.one_object ? both : answers);
    EXPECT_EQ(what_lines(run.errors, name), c.one_object ? std::vector<std::string>{} : lines);
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows left out: " << skipped;
}

// A reader that leaves while serve's reading thread waits for room among the commands
// waiting their turn (every place taken by a command that never ends, and the waiting
// ones over their budget) ends serve as any reader that leaves does, although its input
// stays open and the commands never end.
TEST(ServeStreamsTest, AReaderThatLeavesWhileCommandsWaitForRoomEndsServe) {
  const testing::StandInChooser chooser(testing::kChooserLeftOpen);
  const core::testing::TempDir dir;
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                         /*with_input=*/true);
  serve.write_line(R"({"id":0,"cmd":"get_config"})");
  ASSERT_TRUE(serve.next_line(Clock::now() + kStep));
  // As many choosers as serve runs at once, then more than 16 MiB of commands behind them.
  std::string script;
  for (int id = 1; id <= 32; ++id) {
    script += Json{{"id", id}, {"cmd", "pick_folder"}}.dump() + "\n";
  }
  const std::string title(1024 * 1024, 'x');
  for (int id = 33; id <= 50; ++id) {
    script += Json{{"id", id}, {"cmd", "pick_folder"}, {"args", {{"title", title}}}}.dump() + "\n";
  }
  ASSERT_LT(serve.feed(script, std::chrono::seconds(2)), script.size())
      << "serve read every command";
  serve.close_output();
  EXPECT_EQ(serve.wait(Clock::now() + testing::kServeExitLimit), 0);
}

// A line of standard error dropped alone (nobody reads standard error, and one line more
// came than it and serve's budget for it hold) is counted as lost once standard error is
// read again, as many are.
TEST(ServeStreamsTest, ALineOfStandardErrorDroppedAloneIsCountedAsLost) {
  const core::testing::TempDir dir;
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                         ChildStreams{.input = true, .errors_to_test = OutputKind::Pipe});
  // `count` lines of standard error, their answers read up to that of `id` behind them.
  const auto send = [&](int count, int id) {
    for (int sent = 0; sent < count; sent += 1000) {
      for (int i = sent; i < std::min(count, sent + 1000); ++i) {
        serve.write_line(testing::kFrontendReady);
      }
      for (int i = sent; i < std::min(count, sent + 1000); ++i) {
        ASSERT_TRUE(serve.next_line(Clock::now() + kStep));
      }
    }
    serve.write_line(Json{{"id", id}, {"cmd", "get_config"}}.dump());
    ASSERT_EQ(serve.next_line(Clock::now() + kStep).value_or(Json()).value("id", 0), id);
  };
  const std::string ready_line = testing::kFrontendReadyLine;
  const auto lost_line = [](int count) {
    return "pelmar-dev: standard error was not read for a while: " + std::to_string(count) +
           (count == 1 ? " line lost" : " lines lost");
  };

  // Far more than standard error and serve hold: what they hold comes out, then the count.
  constexpr int kMany = 25000;
  ASSERT_NO_FATAL_FAILURE(send(kMany, 1));
  int held = 0;
  std::optional<std::string> line;
  while ((line = serve.next_error_line(Clock::now() + kStep)) == ready_line) {
    ++held;
  }
  ASSERT_LT(held, kMany);
  ASSERT_EQ(line, lost_line(kMany - held));

  // One more than that.
  ASSERT_NO_FATAL_FAILURE(send(held + 1, 2));
  for (int i = 0; i < held; ++i) {
    ASSERT_EQ(serve.next_error_line(Clock::now() + kStep), ready_line) << i;
  }
  ASSERT_NO_FATAL_FAILURE(send(1, 3));
  EXPECT_EQ(serve.next_error_line(Clock::now() + kStep), lost_line(1));
  EXPECT_EQ(serve.next_error_line(Clock::now() + kStep), ready_line);
}

// A file whose writes wait in the kernel, where no signal reaches them (on a frozen file
// system, as on a hung network mount), holds serve no more than a reader that takes
// nothing does: serve exits within its bound, and what it had not written by then is not
// written after the thaw either. Unlike a reader that stops reading, which chose to, a
// file that cannot take the answers failed: the status is 1, and one line counts them.
TEST(ServeStreamsTest, AFileWhoseWritesWaitInTheKernelHoldsNotTheExit) {
  LoopImage disk;
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const core::testing::TempDir dir;
  const fs::path output = disk.path() / "output";
  PelmarDevProcess serve({"serve", "--config-dir", (dir / "config").string()},
                         ChildStreams{.input = true,
                                      .output = OutputKind::File,
                                      .output_file = output,
                                      .errors_to_test = OutputKind::Pipe});
  serve.write_line(R"({"id":0,"cmd":"get_config"})");
  ASSERT_TRUE(
      core::testing::wait_until([&] { return core::testing::read_file(output).ends_with("}\n"); },
                                kStep, "the first answer"));
  const std::string written = core::testing::read_file(output);
  const std::vector<pid_t> children = testing::children_of(serve.pid());
  // Longer than serve may take: its own bound must end it.
  if (!disk.freeze(testing::kServeExitLimit + std::chrono::seconds(5))) {
    GTEST_SKIP() << "this kernel cannot freeze the image's file system";
  }
  serve.write_line(R"({"id":1,"cmd":"get_config"})");
  serve.write_line(R"({"id":2,"cmd":"get_config"})");
  serve.close_input();
  EXPECT_EQ(serve.wait(Clock::now() + testing::kServeExitLimit), 1);
  EXPECT_EQ(serve.next_error_line(Clock::now() + kStep),
            "pelmar-dev: standard output took nothing for 500 ms at the end: 2 answers left "
            "unwritten");
  disk.thaw();
  for (const pid_t child : children) {
    EXPECT_TRUE(core::testing::wait_until(
        [&] {
          const auto state = testing::process_state(child);
          return !state || state->first == 'Z';
        },
        kStep, "serve's children to end after the thaw"));
  }
  EXPECT_EQ(core::testing::read_file(output), written);
}

}  // namespace
}  // namespace pelmar::app
