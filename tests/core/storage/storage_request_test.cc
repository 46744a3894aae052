/*
 * Exercises the storage request helpers against an HTTP server on loopback: error texts, time
 * limits, cancellation and requests that can't be sent. SetUp registers the routes, starts the
 * server and creates the client. The tests mostly go through get(), which builds a request and
 * waits for the headers, and some then hand the response to the body readers. Routes that stall
 * block on a Release, which TearDown opens before it stops the server. One cancel flag serves the
 * header waits and the body reads of a test.
 */
#include "storage/storage_request.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/loopback_server.h"
#include "support/wait_until.h"

namespace pelmar::core {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Handlers that stall wait here until the test ends, so the server can stop.
class Release {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate lets a wait that starts after open() return at once and ignores spurious
    // wakeups.
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      // Changing the flag under the mutex keeps a waiter that has just checked it, but does not
      // sleep yet, from missing the notification.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Never goes back to false, so one open() lets through the present waiters and later ones too.
  bool open_ = false;
};

// A storage stand-in whose answers each test shapes.
class StorageRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(http_global_init().ok()); }

  void SetUp() override {
    server_.Get("/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      res.status = std::stoi(req.matches[1].str());
      res.set_content(error_body_, "application/xml");
    });
    // The first `sent` bytes of the body, then silence.
    server_.Get("/stall-body/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::size_t sent = std::stoul(req.matches[1].str());
      res.status = 500;
      // A chunked body declares no length, so the client can't tell that nothing follows. With
      // `sent` 2000 the first call, at offset 0, writes the bytes and the next one blocks; with
      // `sent` 0 the first call blocks already.
      res.set_chunked_content_provider("text/plain",
                                       [this, sent](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0 && sent > 0) {
                                           sink.write(std::string(sent, 'e').data(), sent);
                                           return true;
                                         }
                                         release_.wait();
                                         return false;
                                       });
    });
    // Silent until the test lets it answer.
    server_.Get("/late", [this](const httplib::Request&, httplib::Response& res) {
      late_.wait();
      res.set_content("late", "text/plain");
    });
    server_.Get("/silent", [this](const httplib::Request&, httplib::Response&) {
      // Counted before the handler blocks, so a test can see that the request has arrived.
      ++requests_;
      release_.wait();
    });
    port_ = testing::listen_on_loopback(server_, thread_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // client_. TearDown still runs.
    ASSERT_GT(port_, 0);
    auto client = HttpClient::create();
    ASSERT_TRUE(client.ok()) << client.error().debug();
    client_ = *client;
  }

  void TearDown() override {
    release_.open();
    // Opened here as well, since a test that fails early may not have done it; a second open()
    // changes nothing.
    late_.open();
    server_.stop();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Returns once the headers are in, with the body still unread, so a stalled body does not hold
  // it up. The default limit is far longer than a loopback answer needs.
  Result<HttpResponse> get(std::string_view path, Duration limit = 90s,
                           const std::atomic<std::uint64_t>* activity = nullptr) {
    return await_storage_response(
        StorageWait{.request = storage_request(*client_, "GET", url(path)),
                    .limit = limit,
                    .cancel = cancel_,
                    .message = "headers timed out",
                    .activity = activity});
  }

  // Declared before thread_ and so destroyed after it: the jthread joins while the server object
  // still exists.
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
  Release release_;
  // Separate from release_, so a test can let /late answer while a handler in /silent stays
  // blocked.
  Release late_;
  std::string error_body_;
  // GoogleTest builds a new fixture for each test, so the count starts at 0 and a test can rely on
  // exact values.
  std::atomic<int> requests_{0};
  std::shared_ptr<HttpClient> client_;
  CancelFlag cancel_;
};

TEST_F(StorageRequestTest, RefusalCarriesTheStatusTheCodeAndTheStartOfTheBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_message;
  };
  // In the second row 300 characters take 600 bytes; a cut at 200 bytes would keep only 100
  // characters. In the third, the byte 0xff can't occur in UTF-8 and is replaced alone, with the
  // text around it kept.
  const Case cases[] = {
      {"long body: its first 200 characters", 403, std::string(5000, 'a'), std::string(200, 'a')},
      {"characters are counted, not bytes", 403, repeated("\u00e9", 300), repeated("\u00e9", 200)},
      {"invalid UTF-8 becomes U+FFFD", 400, "bad \xff byte", "bad \ufffd byte"},
      {"empty body", 503, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No lock guards this string: it is written before get() sends the request whose handler reads
    // it.
    error_body_ = c.body;
    Result<HttpResponse> response = get("/status/" + std::to_string(c.status));
    // An HTTP error status still counts as a response; storage_refusal turns it into the error.
    ASSERT_TRUE(response.ok()) << response.error().debug();
    const CoreError error =
        storage_refusal(std::move(response).value(), cancel_, "DOWNLOAD_HTTP_", "body timed out");
    ASSERT_TRUE(error.is(CoreError::Kind::Api)) << error.debug();
    EXPECT_EQ(error.status(), c.status);
    EXPECT_EQ(error.code(), "DOWNLOAD_HTTP_" + std::to_string(c.status));
    EXPECT_EQ(error.message(), c.want_message);
  }
}

TEST_F(StorageRequestTest, ErrorBodyStopsAfterItsFirstKilobyte) {
  // 2,000 bytes arrive and the rest never does: the reader has what it keeps and must
  // not wait for more.
  Result<HttpResponse> response = get("/stall-body/2000");
  ASSERT_TRUE(response.ok()) << response.error().debug();
  const auto began = SteadyClock::now();
  const Result<std::string> text =
      read_storage_error_body(std::move(response).value(), cancel_, "body timed out");
  ASSERT_TRUE(text.ok()) << text.error().debug();
  EXPECT_EQ(*text, std::string(200, 'e'));
  // The route stays blocked until TearDown, so a reader that wanted the end of the body could
  // leave only by a time limit.
  EXPECT_LT(SteadyClock::now() - began, 10s);
}

TEST_F(StorageRequestTest, BodyPieceLimitRunsFromTheCallersLastProgress) {
  Result<HttpResponse> response = get("/stall-body/0");
  ASSERT_TRUE(response.ok()) << response.error().debug();

  // Progress long ago: the limit has passed already.
  const auto began = SteadyClock::now();
  // The deadline is 1 h minus 90 s in the past, so the call must fail at once. A limit counted
  // from the call itself would take 90 s and break the 5 s bound.
  auto piece = next_storage_body_chunk(began - 1h, 90s, *response, cancel_, "body timed out");
  ASSERT_FALSE(piece.ok());
  EXPECT_EQ(piece.error(), CoreError::network("body timed out"));
  EXPECT_LT(SteadyClock::now() - began, 5s);

  // Progress now: the limit runs its course.
  piece = next_storage_body_chunk(SteadyClock::now(), 300ms, *response, cancel_, "body timed out");
  ASSERT_FALSE(piece.ok());
  EXPECT_EQ(piece.error(), CoreError::network("body timed out"));
  EXPECT_GE(SteadyClock::now() - began, 300ms);
}

TEST_F(StorageRequestTest, CancelEndsTheWaitsPromptly) {
  // Holds a time point as its raw tick count, which fits an atomic. It is stored before cancel(),
  // so it is set by the time the cancelled wait returns.
  std::atomic<SteadyClock::rep> cancelled_at{0};
  std::jthread canceller([this, &cancelled_at] {
    EXPECT_TRUE(testing::wait_until([this] { return requests_ == 1; }, 60s,
                                    "the request to reach the silent server"));
    cancelled_at = SteadyClock::now().time_since_epoch().count();
    cancel_.cancel();
  });
  const Result<HttpResponse> headers = get("/silent");
  const auto ended = SteadyClock::now();
  ASSERT_FALSE(headers.ok());
  EXPECT_EQ(headers.error(), CoreError::cancelled());
  // A missed cancel would wait out the 90 s limit; the bound leaves a loaded machine room.
  EXPECT_LT(ended - SteadyClock::time_point(SteadyClock::duration(cancelled_at.load())), 10s);
}

TEST_F(StorageRequestTest, NoProgressLimitCountsActivityAsProgress) {
  const Result<HttpResponse> idle = get("/silent", 1s);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error(), CoreError::network("headers timed out"));

  // Silence for three times the limit while the caller's counter moves is progress;
  // then the answer comes.
  std::atomic<std::uint64_t> activity{0};
  // The counter moves about 20 times within each 1 s limit. Without it the wait would end after
  // about 1 s, as the idle one above did, long before the answer at 3 s.
  std::jthread mover([this, &activity] {
    const auto answer_at = SteadyClock::now() + 3s;
    while (SteadyClock::now() < answer_at) {
      activity.fetch_add(1);
      std::this_thread::sleep_for(50ms);
    }
    late_.open();
  });
  Result<HttpResponse> busy = get("/late", 1s, &activity);
  ASSERT_TRUE(busy.ok()) << busy.error().debug();
  EXPECT_EQ(busy->status(), 200);
}

TEST_F(StorageRequestTest, UnusableRequestsFailAsNetworkWithoutSending) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> checksum;
  };
  const Case cases[] = {
      {"URL without a host", "http:///storage/x", std::nullopt},
      {"text that is no URL", "not a url", std::nullopt},
      {"checksum text with a control character", url("/silent"), "AAAA\nAA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageRequest request = storage_request(*client_, "PUT", c.url);
    request.request.body = std::string("bytes");
    // Unusable checksum text shows up as the failure of the wait below.
    if (c.checksum) set_checksum_header(request, *c.checksum);
    const Result<HttpResponse> response = await_storage_response(
        StorageWait{.request = std::move(request), .limit = 5s, .cancel = cancel_, .message = ""});
    ASSERT_FALSE(response.ok());
    EXPECT_TRUE(response.error().is(CoreError::Kind::Network)) << response.error().debug();
  }
  // A time-out is a network error too, so the kind alone would not prove that nothing was sent.
  // The third row's URL does lead to /silent, which would have counted the request.
  EXPECT_EQ(requests_, 0);
}

}  // namespace
}  // namespace pelmar::core
