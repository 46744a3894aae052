#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/curl_pool.h"
#include "base/http_headers.h"
#include "base/http_redirect.h"
#include "base/http_request.h"
#include "base/result.h"
#include "base/cancel_flag.h"

namespace pelmar::core {

// When a wait on the network gives up: a set `cancel` ends it with Cancelled, and with
// a `limit`, that long without a byte moving (or a change of `activity`) ends it with
// Network(`message`).
struct NetworkWatch {
  const CancelFlag* cancel = nullptr;
  std::optional<Duration> limit{};
  std::string_view message{};
  const std::atomic<std::uint64_t>* activity = nullptr;
};

// One request and its response on a connection pair taken from the pool, driven on
// the calling thread. The same exchange carries the hops of a redirect chain. Not
// thread-safe; the pair goes back to the pool when the exchange ends, after its
// transfer has been detached (an unfinished one is aborted and its connection closed).
class HttpExchange {
 public:
  HttpExchange(std::shared_ptr<CurlPool> pool, CurlConnection connection, HttpRequest request);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Sends the current request and waits for the final response's status line and
  // headers (1xx answers are skipped).
  Status send(const NetworkWatch& watch);

  const HttpRequest& request() const { return request_; }
  std::uint16_t status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body, or nullopt at its end. Pieces are what arrived
  // meanwhile, at most kBodyBufferLimit plus one network read (one network read for
  // small_reads, see HttpRequest). A piece lives in the connection's buffer and stays
  // valid only until the exchange is next used.
  Result<std::optional<std::string_view>> next_chunk(const NetworkWatch& watch);

  // Reads and forgets the rest of a redirect's body so its connection can serve the
  // next hop; a long body is abandoned instead (the next hop then connects anew).
  Status discard_body(const NetworkWatch& watch);
  // Turns the request into the next hop of a redirect.
  void follow(RedirectStep step);

  // Reading stops (the transfer pauses) once this much of the body waits unread.
  static constexpr std::size_t kBodyBufferLimit = 256u << 10;

 private:
  enum class Until { Headers, BodyData };

  Status begin();
  void detach();
  Status resume();
  Status drive(Until until, const NetworkWatch& watch);
  void collect_result();
  Status result_status() const;
  CoreError transport_error(std::string_view detail) const;

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static size_t on_upload(char* into, size_t size, size_t count, void* self);
  static int on_seek(void* self, curl_off_t offset, int origin);

  std::shared_ptr<CurlPool> pool_;
  CurlConnection connection_;
  HttpRequest request_;
  CurlSlistPtr header_list_;
  bool attached_ = false;

  // The request body's progress.
  std::uint64_t body_length_ = 0;
  std::uint64_t body_sent_ = 0;
  std::optional<CoreError> body_error_;

  // The response.
  std::uint16_t status_ = 0;
  HttpHeaders headers_;
  bool headers_done_ = false;
  std::string& body_;  // the connection's buffer: what arrived and was not handed out
  bool piece_out_ = false;  // body_ holds the piece last handed out
  std::uint64_t body_received_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // Bytes handed to or taken from libcurl, for the no-progress clock.
  std::uint64_t bytes_moved_ = 0;
};

}  // namespace pelmar::core
