#include "base/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http_exchange.h"
#include "support/devservice_process.h"
#include "support/loopback_server.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Deterministic bytes that differ from one position to the next, so a lost, repeated
// or shifted piece shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(12345);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

const std::string& big_body() {
  static const std::string body = pattern(24u << 20);
  return body;
}

// A door that server handlers wait behind until the test opens it; it also tells the
// test that a handler has arrived.
class Gate {
 public:
  void arrive() {
    {
      std::lock_guard lock(mu_);
      arrived_ = true;
    }
    cv_.notify_all();
  }
  void wait_arrival() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait_open() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

// Sets the flag after `delay` unless destroyed first, so that a wait the code under
// test fails to end turns into a failed expectation instead of a hung test.
class CancelLater {
 public:
  CancelLater(CancelFlag& flag, std::chrono::milliseconds delay)
      : thread_([&flag, delay](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, stop, delay, [] { return false; });
          if (!stop.stop_requested()) flag.cancel();
        }) {}

 private:
  std::jthread thread_;
};

// What the echo route saw of one request.
struct Seen {
  std::string method;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined by ","
};

class LocalServer {
 public:
  ~LocalServer() {
    if (thread_.joinable()) server_.stop();
  }

  httplib::Server& routes() { return server_; }

  void start() {
    port_ = testing::listen_on_loopback(server_, thread_);
    ASSERT_GT(port_, 0);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  // Registers /echo for every method: it records the request and answers "echo".
  void add_echo() {
    auto echo = [this](const httplib::Request& request, httplib::Response& response) {
      Seen seen{request.method, request.body, {}};
      for (const auto& [name, value] : request.headers) {
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        auto [it, fresh] = seen.headers.emplace(key, value);
        if (!fresh) it->second += "," + value;
      }
      {
        std::lock_guard lock(seen_mu_);
        seen_.push_back(std::move(seen));
      }
      response.set_content("echo", "text/plain");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Patch("/echo", echo);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(seen_mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex seen_mu_;
  std::vector<Seen> seen_;
  std::jthread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http_global_init().ok()); }

  void SetUp() override {
    add_routes(server_.routes());
    server_.add_echo();
    other_.add_echo();
    server_.start();
    other_.start();
    auto client = HttpClient::create();
    ASSERT_TRUE(client.ok()) << client.error().debug();
    client_ = *client;
  }

  void TearDown() override { gate_.open(); }

  void add_routes(httplib::Server& routes) {
    routes.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("X-Reply", "yes");
      response.set_content("hello world", "text/plain");
    });
    routes.Get("/port", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::to_string(request.remote_port), "text/plain");
    });
    routes.Get(R"(/num/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.matches[1].str(), "text/plain");
    });
    routes.Get("/big", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(big_body(), "application/octet-stream");
    });
    routes.Get(R"(/sized/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::string(std::stoul(request.matches[1].str()), 'x'), "text/plain");
    });
    routes.Get(
        R"(/chunked/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
          const std::size_t size = std::stoul(request.matches[1].str());
          response.set_chunked_content_provider(
              "text/plain", [size](std::size_t offset, httplib::DataSink& sink) {
                if (offset == size) {
                  sink.done();
                } else {
                  sink.write(std::string(std::min<std::size_t>(size - offset, 300), 'x').data(),
                             std::min<std::size_t>(size - offset, 300));
                }
                return true;
              });
        });
    // The answer waits for the gate.
    routes.Get("/withheld", [this](const httplib::Request&, httplib::Response& response) {
      gate_.arrive();
      gate_.wait_open();
      response.set_content("late", "text/plain");
    });
    // Headers and a first piece, then the rest of the body waits for the gate.
    routes.Get("/withheld-body", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain",
                                            [this](std::size_t offset, httplib::DataSink& sink) {
                                              if (offset == 0) {
                                                sink.write("first", 5);
                                              } else {
                                                gate_.wait_open();
                                                sink.done();
                                              }
                                              return true;
                                            });
    });
    // Announces 2,000,000 bytes and sends none before the gate opens.
    routes.Get("/withheld-long", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(2'000'000, "application/octet-stream",
                                    [this](std::size_t, std::size_t, httplib::DataSink&) {
                                      gate_.wait_open();
                                      return false;
                                    });
    });
    // /redirect/STATUS?to=LOCATION
    auto redirect = [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1].str());
      response.set_header("Location", request.get_param_value("to"));
    };
    routes.Get(R"(/redirect/(\d+))", redirect);
    routes.Post(R"(/redirect/(\d+))", redirect);
    routes.Put(R"(/redirect/(\d+))", redirect);
    // /hops/N redirects N times (by relative Location) before answering "arrived".
    routes.Get(R"(/hops/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      const int left = std::stoi(request.matches[1].str());
      if (left == 0) {
        response.set_content("arrived", "text/plain");
        return;
      }
      response.status = 302;
      response.set_header("Location", std::to_string(left - 1));
    });
    // Streamed uploads: /upload answers with the body's length and keeps the body.
    auto upload = [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(upload_mu_);
        uploaded_ = request.body;
        upload_method_ = request.method;
      }
      response.set_content(std::to_string(request.body.size()), "text/plain");
    };
    routes.Put("/upload", upload);
    routes.Post("/upload", upload);
  }

  Result<HttpResponse> get(const std::string& url, HttpHeaders headers = {}) {
    return client_->send(HttpRequest{.method = "GET", .url = url, .headers = std::move(headers)});
  }

  // The whole body of a successful request, or "" after a failed expectation.
  std::string body_of(Result<HttpResponse> response) {
    EXPECT_TRUE(response.ok()) << response.error().debug();
    if (!response.ok()) return {};
    auto body = response->read_to_end(1u << 30);
    EXPECT_TRUE(body.ok()) << body.error().debug();
    return body.ok() ? *body : std::string();
  }

  // Declared before the servers, whose handlers use them until the servers stop.
  Gate gate_;
  std::mutex upload_mu_;
  std::string uploaded_;
  std::string upload_method_;
  LocalServer server_;
  LocalServer other_;                   // another origin
  std::shared_ptr<HttpClient> client_;  // closes its connections before the servers stop
};

// A body source that hands out `bytes` at most `step` bytes a call.
BodySource source_over(const std::string& bytes, std::size_t step) {
  auto offset = std::make_shared<std::size_t>(0);
  return [&bytes, step, offset](std::span<char> into) -> Result<std::size_t> {
    const std::size_t n = std::min({into.size(), step, bytes.size() - *offset});
    std::memcpy(into.data(), bytes.data() + *offset, n);
    *offset += n;
    return n;
  };
}

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  auto response = get(server_.url("/hello"));
  ASSERT_TRUE(response.ok()) << response.error().debug();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("x-REPLY"), "yes");
  EXPECT_EQ(response->header("X-Missing"), std::nullopt);
  EXPECT_EQ(response->content_length(), 11u);
  EXPECT_EQ(response->effective_url(), server_.url("/hello"));
  auto body = response->read_to_end(1000);
  ASSERT_TRUE(body.ok()) << body.error().debug();
  EXPECT_EQ(*body, "hello world");
}

TEST_F(HttpClientTest, SendsUserAgentAndAccept) {
  struct Case {
    const char* name;
    std::string user_agent;
    HttpHeaders headers;
    std::string want_agent_prefix;
    std::string want_accept;
  };
  const Case cases[] = {
      {"defaults", "", {}, "pelmar-desktop/", "*/*"},
      {"own agent and Accept",
       "probe/1",
       {{"Accept", "application/json"}},
       "probe/1",
       "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = HttpClient::create(HttpClientSettings{.user_agent = c.user_agent});
    ASSERT_TRUE(client.ok());
    auto response = (*client)->send({.url = server_.url("/echo"), .headers = c.headers});
    ASSERT_TRUE(response.ok()) << response.error().debug();
    const Seen seen = server_.seen().back();
    EXPECT_TRUE(seen.headers.at("user-agent").starts_with(c.want_agent_prefix))
        << seen.headers.at("user-agent");
    EXPECT_EQ(seen.headers.at("accept"), c.want_accept);  // one Accept, not two
  }
}

TEST_F(HttpClientTest, MethodsArriveAsSent) {
  struct Case {
    const char* method;
    HttpBody body;
    std::string want_body;
    std::string want_length;  // "" when no Content-Length is sent
  };
  const Case cases[] = {
      {"GET", {}, "", ""},
      {"DELETE", {}, "", ""},
      {"POST", std::string(R"({"a":1})"), R"({"a":1})", "7"},
      {"POST", {}, "", "0"},
      {"PATCH", std::string("x"), "x", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto response = client_->send({.method = c.method,
                                   .url = server_.url("/echo"),
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = c.body});
    ASSERT_TRUE(response.ok()) << response.error().debug();
    EXPECT_EQ(response->status(), 200);
    const Seen seen = server_.seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.want_body);
    EXPECT_EQ(seen.headers.contains("content-length") ? seen.headers.at("content-length") : "",
              c.want_length);
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    EXPECT_FALSE(seen.headers.contains("expect"));
  }
}

TEST_F(HttpClientTest, HeadReturnsHeadersWithoutBody) {
  auto response = client_->send({.method = "HEAD", .url = server_.url("/hello")});
  ASSERT_TRUE(response.ok()) << response.error().debug();
  EXPECT_EQ(response->status(), 200);
  auto body = response->read_to_end(100);
  ASSERT_TRUE(body.ok()) << body.error().debug();
  EXPECT_EQ(*body, "");
}

TEST_F(HttpClientTest, StreamedBodyArrivesByteForByte) {
  const std::string bytes = pattern((5u << 20) + 123);
  for (const char* method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    auto response = client_->send(
        {.method = method,
         .url = server_.url("/upload"),
         .body = StreamBody{.length = bytes.size(), .source = source_over(bytes, 300'000)}});
    ASSERT_TRUE(response.ok()) << response.error().debug();
    EXPECT_EQ(body_of(std::move(response)), std::to_string(bytes.size()));
    std::lock_guard lock(upload_mu_);
    EXPECT_EQ(upload_method_, method);
    EXPECT_TRUE(uploaded_ == bytes) << "received " << uploaded_.size() << " bytes";
  }
}

TEST_F(HttpClientTest, BodySourceErrorEndsTheSendWithThatError) {
  const CoreError errors[] = {CoreError::cancelled(), CoreError::io("short read: the disk left")};
  for (const CoreError& error : errors) {
    SCOPED_TRACE(error.debug());
    int calls = 0;
    auto source = [&](std::span<char> into) -> Result<std::size_t> {
      if (++calls > 1) return error;
      std::memset(into.data(), 'x', 1000);
      return std::size_t{1000};
    };
    auto response = client_->send(
        {.method = "PUT", .url = server_.url("/upload"), .body = StreamBody{4u << 20, source}});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), error);
  }
}

TEST_F(HttpClientTest, SourceEndingEarlyFailsAtOnce) {
  const std::string bytes(1000, 'x');
  const auto started = SteadyClock::now();
  auto response = client_->send({.method = "PUT",
                                 .url = server_.url("/upload"),
                                 .body = StreamBody{8u << 20, source_over(bytes, 1000)}});
  const auto elapsed = SteadyClock::now() - started;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), CoreError::io("short read: sent 1000 of 8388608 bytes"));
  // The server would wait 5 s for the missing bytes before it gave up; the bound stays
  // below that and leaves a loaded machine room.
  EXPECT_LT(elapsed, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                         << " ms";
}

TEST_F(HttpClientTest, CancelEndsWaitForWithheldAnswer) {
  CancelFlag cancel;
  SteadyClock::time_point cancelled_at;
  std::jthread canceller([&] {
    gate_.wait_arrival();
    cancelled_at = SteadyClock::now();
    cancel.cancel();
  });
  auto response = client_->send({.url = server_.url("/withheld")}, {.cancel = &cancel});
  const auto returned_at = SteadyClock::now();
  canceller.join();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), CoreError::cancelled());
  const auto waited = returned_at - cancelled_at;
  // The answer is withheld until the test ends: a missed cancel hangs. The bound leaves a
  // loaded machine room over the 100 ms poll.
  EXPECT_LT(waited, 10s) << "ended "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                         << " ms after the cancel";
}

TEST_F(HttpClientTest, NoProgressLimitEndsSilentWait) {
  const auto started = SteadyClock::now();
  auto response = client_->send(
      {.url = server_.url("/withheld")},
      {.no_progress_limit = 300ms, .no_progress_message = "storage made no progress"});
  const auto elapsed = SteadyClock::now() - started;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), CoreError::network("storage made no progress"));
  EXPECT_GE(elapsed, 300ms);
  // Without the limit the withheld answer never comes; room for a loaded machine.
  EXPECT_LT(elapsed, 10s);
}

TEST_F(HttpClientTest, ActivityKeepsNoProgressClockFromRunningOut) {
  std::atomic<std::uint64_t> activity{0};
  std::jthread feeder([&] {
    gate_.wait_arrival();
    // Three times the limit of activity without a byte moving, then the answer. The
    // limit is far above the 20 ms steps, so a loaded machine does not break the chain.
    const auto answer_at = SteadyClock::now() + 3s;
    while (SteadyClock::now() < answer_at) {
      activity.fetch_add(1);
      std::this_thread::sleep_for(20ms);
    }
    gate_.open();
  });
  auto response = client_->send(
      {.url = server_.url("/withheld")},
      {.no_progress_limit = 1s, .no_progress_message = "no progress", .activity = &activity});
  ASSERT_TRUE(response.ok()) << response.error().debug();
  EXPECT_EQ(body_of(std::move(response)), "late");
}

TEST_F(HttpClientTest, BodyReadEndsOnPieceLimitOrCancel) {
  struct Case {
    const char* name;
    bool cancel;
    CoreError want;
  };
  const Case cases[] = {
      {"piece limit", false, CoreError::network("download response body timed out")},
      {"cancel", true, CoreError::cancelled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = get(server_.url("/withheld-body"));
    ASSERT_TRUE(response.ok()) << response.error().debug();
    CancelFlag cancel;
    CancelLater safety(cancel, 5s);
    auto first = response->next_chunk(200ms, &cancel, "download response body timed out");
    ASSERT_TRUE(first.ok()) << first.error().debug();
    EXPECT_EQ(*first, "first");
    if (c.cancel) cancel.cancel();
    const auto started = SteadyClock::now();
    auto second = response->next_chunk(200ms, &cancel, "download response body timed out");
    // Below the 5 s safety cancel, which would end it with the wrong error anyway.
    EXPECT_LT(SteadyClock::now() - started, 4s);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), c.want);
  }
}

TEST_F(HttpClientTest, ReadToEndHoldsToTheCap) {
  struct Case {
    const char* name;
    const char* path;
    bool want_ok;
  };
  const Case cases[] = {
      {"announced, exactly the cap", "/sized/1000", true},
      {"announced, one byte over", "/sized/1001", false},
      {"chunked, exactly the cap", "/chunked/1000", true},
      {"chunked, one byte over", "/chunked/1001", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = get(server_.url(c.path));
    ASSERT_TRUE(response.ok()) << response.error().debug();
    auto body = response->read_to_end(1000);
    if (c.want_ok) {
      ASSERT_TRUE(body.ok()) << body.error().debug();
      EXPECT_EQ(*body, std::string(1000, 'x'));
    } else {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error(), CoreError::other("server response body exceeds 1000 bytes"));
    }
  }
}

TEST_F(HttpClientTest, ReadToEndRefusesAnnouncedLengthOverCapBeforeReading) {
  auto response = get(server_.url("/withheld-long"));
  ASSERT_TRUE(response.ok()) << response.error().debug();
  CancelFlag cancel;
  CancelLater safety(cancel, 5s);  // a read of the withheld body would end Cancelled
  auto body = response->read_to_end(1'048'576, SendOptions{.cancel = &cancel});
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), CoreError::other("server response body exceeds 1048576 bytes"));
}

// Reads a whole body piece by piece; answers the largest piece.
std::size_t read_big_body_in_pieces(HttpResponse& response) {
  std::string received;
  std::size_t largest = 0;
  for (;;) {
    auto piece = response.next_chunk();
    EXPECT_TRUE(piece.ok()) << piece.error().debug();
    if (!piece.ok() || !*piece) break;
    EXPECT_FALSE((*piece)->empty());
    largest = std::max(largest, (*piece)->size());
    received += **piece;
  }
  EXPECT_TRUE(received == big_body()) << "received " << received.size() << " bytes";
  return largest;
}

TEST_F(HttpClientTest, LargeBodyComesInBoundedPieces) {
  auto response = get(server_.url("/big"));
  ASSERT_TRUE(response.ok()) << response.error().debug();
  EXPECT_LE(read_big_body_in_pieces(*response), HttpExchange::kBodyBufferLimit + (1u << 20));
}

TEST_F(HttpClientTest, SmallReadsComeOneSmallReadAtATime) {
  // A large-buffer connection first, so the small-reads request must not reuse it.
  EXPECT_FALSE(body_of(get(server_.url("/port"))).empty());
  auto response = client_->send(
      HttpRequest{.method = "GET", .url = server_.url("/big"), .small_reads = true});
  ASSERT_TRUE(response.ok()) << response.error().debug();
  EXPECT_LE(read_big_body_in_pieces(*response), 16u << 10);
}

TEST_F(HttpClientTest, ReusesConnectionForSequentialRequests) {
  const std::string first = body_of(get(server_.url("/port")));
  const std::string second = body_of(get(server_.url("/port")));
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second) << "the second request came from another client port";
}

// A spell of small-read requests (those under a download limit) leaves more idle
// connections of their kind than are kept; the requests that follow without a limit
// must still keep theirs, and reuse them.
TEST_F(HttpClientTest, ASpellOfSmallReadsLeavesRoomForIdleConnectionsOfTheOtherKind) {
  constexpr std::size_t kSpell = 64;  // more than are ever kept idle
  LocalServer busy;
  // Each kept-alive connection holds a server thread.
  busy.routes().new_task_queue = [] { return new httplib::ThreadPool(kSpell + 16); };
  add_routes(busy.routes());
  busy.start();
  auto created = HttpClient::create();  // closes its connections before `busy` stops
  ASSERT_TRUE(created.ok()) << created.error().debug();
  const std::shared_ptr<HttpClient> client = *created;
  // The client ports of `count` requests of one kind held open together, so that each
  // takes a connection of its own; all go idle at the end.
  const auto round = [&](std::size_t count, bool small_reads) {
    std::vector<HttpResponse> held;
    std::set<std::string> ports;
    for (std::size_t i = 0; i < count; ++i) {
      Result<HttpResponse> response = client->send(
          HttpRequest{.method = "GET", .url = busy.url("/port"), .small_reads = small_reads});
      EXPECT_TRUE(response.ok()) << response.error().debug();
      if (!response.ok()) break;
      Result<std::string> port = response->read_to_end(100);
      EXPECT_TRUE(port.ok()) << port.error().debug();
      if (port.ok()) ports.insert(*port);
      held.push_back(std::move(response).value());
    }
    return ports;
  };
  EXPECT_EQ(round(kSpell, true).size(), kSpell);
  const std::set<std::string> first = round(4, false);
  const std::set<std::string> second = round(4, false);
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(second, first) << "the second round did not reuse the first round's connections";
}

// The process's network sockets that lack close-on-exec, the local servers' own (bound
// to one of `server_ports`) left out. libcurl's own wake-up pair of each multi handle
// (a local socketpair, opened without close-on-exec by this libcurl) is not ours to
// set; launched children close it with everything else above standard error.
std::vector<int> inheritable_client_sockets(const std::vector<int>& server_ports) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    if (local.sin_family != AF_INET && local.sin_family != AF_INET6) continue;
    if (local.sin_family == AF_INET &&
        std::ranges::count(server_ports, ntohs(local.sin_port)) > 0) {
      continue;
    }
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) found.push_back(fd);
  }
  return found;
}

TEST_F(HttpClientTest, ConnectionsAreNotInheritedByLaunchedPrograms) {
  ASSERT_EQ(body_of(get(server_.url("/hello"))), "hello world");
  ASSERT_EQ(body_of(get(other_.url("/echo"))), "echo");

  // Both connections stay open for reuse, and are what a launched program would get.
  EXPECT_EQ(inheritable_client_sockets({server_.port(), other_.port()}), std::vector<int>{});
}

TEST_F(HttpClientTest, DroppedUnfinishedResponseLeavesClientUsable) {
  {
    auto response = get(server_.url("/big"));
    ASSERT_TRUE(response.ok()) << response.error().debug();
    auto piece = response->next_chunk();
    ASSERT_TRUE(piece.ok() && piece->has_value());
  }
  EXPECT_EQ(body_of(get(server_.url("/hello"))), "hello world");
  EXPECT_EQ(body_of(get(server_.url("/hello"))), "hello world");
}

TEST_F(HttpClientTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(t * 100 + i);
        auto response = client_->send({.url = server_.url("/num/" + n)});
        auto body =
            response.ok() ? response->read_to_end(100) : Result<std::string>(response.error());
        if (!body.ok() || *body != n) wrong.fetch_add(1);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HttpClientTest, RedirectsChangeMethodAndGuardAuthorization) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;  // on server_; its Location leads to an /echo
    bool to_other_origin;
    std::string want_method;
    std::string want_body;
    bool want_authorization;
  };
  const Case cases[] = {
      {"303 turns POST into GET", "POST", "/redirect/303", false, "GET", "", true},
      {"302 turns POST into GET", "POST", "/redirect/302", false, "GET", "", true},
      {"307 keeps POST and its body", "POST", "/redirect/307", false, "POST", "payload", true},
      {"308 keeps PUT and its body", "PUT", "/redirect/308", false, "PUT", "payload", true},
      {"another origin loses Authorization", "POST", "/redirect/307", true, "POST", "payload",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer& target = c.to_other_origin ? other_ : server_;
    auto response = client_->send(
        {.method = c.method,
         .url = server_.url(c.path + "?to=" + target.url("/echo")),
         .headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}},
         .body = std::string("payload")});
    ASSERT_TRUE(response.ok()) << response.error().debug();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->effective_url(), target.url("/echo"));
    const Seen seen = target.seen().back();
    EXPECT_EQ(seen.method, c.want_method);
    EXPECT_EQ(seen.body, c.want_body);
    EXPECT_EQ(seen.headers.contains("content-type"), !c.want_body.empty());
    EXPECT_EQ(seen.headers.contains("authorization"), c.want_authorization);
  }
}

TEST_F(HttpClientTest, RedirectChainIsLimited) {
  EXPECT_EQ(body_of(get(server_.url("/hops/10"))), "arrived");
  auto response = get(server_.url("/hops/11"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), CoreError::network("error following redirect for url (" +
                                                 server_.url("/hops/1") + "): too many redirects"));
}

TEST_F(HttpClientTest, RedirectOutsideHttpIsRefused) {
  for (const char* location : {"ftp://127.0.0.1/x", "file:///etc/passwd", "mailto:a@b.example"}) {
    SCOPED_TRACE(location);
    auto response = get(server_.url(std::string("/redirect/302?to=") + location));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), CoreError::Kind::Network);
    EXPECT_TRUE(response.error().text().starts_with("error following redirect for url (" +
                                                    server_.url("/redirect/302") + "): "))
        << response.error().text();
  }
}

TEST_F(HttpClientTest, StreamedBodyIsNotSentAgainOnRedirect) {
  const std::string bytes(1000, 'x');
  auto response =
      client_->send({.method = "PUT",
                     .url = server_.url("/redirect/307?to=/echo"),
                     .body = StreamBody{bytes.size(), source_over(bytes, bytes.size())}});
  ASSERT_TRUE(response.ok()) << response.error().debug();
  EXPECT_EQ(response->status(), 307);
  EXPECT_EQ(response->header("Location"), "/echo");
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(HttpClientTest, UnfitHeadersFailTheSendBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string header_name;
    std::string value;
    bool want_sent;
  };
  const Case cases[] = {
      {"line feed in value", "X-Sum", "a\nb", false},
      {"carriage return in value", "X-Sum", "a\rb", false},
      {"NUL in value", "X-Sum", std::string("a\0b", 3), false},
      {"0x08 in value", "X-Sum", "a\x08", false},
      {"0x1F in value", "X-Sum", "a\x1f", false},
      {"DEL in value", "X-Sum", "a\x7f", false},
      {"blank in name", "X Sum", "v", false},
      {"colon in name", "X:Sum", "v", false},
      {"empty name", "", "v", false},
      {"tab in value", "X-Sum", "a\tb", true},
      {"bytes above 0x7F in value", "X-Sum", "caf\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.seen().size();
    auto response = get(server_.url("/echo?sig=1"), {{c.header_name, c.value}});
    if (c.want_sent) {
      ASSERT_TRUE(response.ok()) << response.error().debug();
      EXPECT_EQ(server_.seen().back().headers.at("x-sum"), c.value);
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().kind(), CoreError::Kind::Network);
      EXPECT_TRUE(response.error().text().starts_with("error building request for url (" +
                                                      server_.url("/echo") + "): "))
          << response.error().text();
      EXPECT_EQ(server_.seen().size(), before);
    }
  }
}

TEST_F(HttpClientTest, TransportFailureTextLeavesOutCredentials) {
  // A port that nothing listens on: bound, then released.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  const std::string port = std::to_string(ntohs(address.sin_port));

  auto response =
      get("http://user:hunter2@127.0.0.1:" + port + "/bucket/key?X-Amz-Signature=deadbeef#part");
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind(), CoreError::Kind::Network);
  const std::string& text = response.error().text();
  EXPECT_TRUE(text.starts_with("error sending request for url (http://127.0.0.1:" + port +
                               "/bucket/key): "))
      << text;
  EXPECT_GT(text.size(), text.find("): ") + 3) << "no detail: " << text;
  EXPECT_EQ(text.find("deadbeef"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(HttpClientTest, UnusableUrlFailsAsNetwork) {
  for (const char* url : {"https:///no-host", "ftp://127.0.0.1/x", "not a url"}) {
    SCOPED_TRACE(url);
    auto response = get(url);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), CoreError::Kind::Network) << response.error().debug();
  }
}

TEST(DevServiceTest, AnswersHealth) {
  ASSERT_TRUE(http_global_init().ok());
  auto service = testing::DevServiceProcess::start();
  ASSERT_TRUE(service.ok()) << service.error().debug();
  auto client = HttpClient::create();
  ASSERT_TRUE(client.ok());
  auto response = (*client)->send({.url = (*service)->base_url() + "/api/desktop/v1/health"});
  ASSERT_TRUE(response.ok()) << response.error().debug();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("Content-Type"), "application/json");
  auto body = response->read_to_end(1000);
  ASSERT_TRUE(body.ok()) << body.error().debug();
  EXPECT_EQ(*body, R"({"ok":true})");
}

}  // namespace
}  // namespace pelmar::core
