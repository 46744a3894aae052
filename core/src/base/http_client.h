#pragma once

#include <memory>

#include "base/http_client_settings.h"
#include "base/http_request.h"
#include "base/http_response.h"
#include "base/result.h"

namespace pelmar::core {

class CurlPool;

// Prepares libcurl for the process. Call once from main() before any other thread
// starts (tests: before their first request); later calls are harmless.
Status http_global_init();

// For the process's exit: ends every request in flight, of every client, within one
// poll of the network (100 ms) with Cancelled, and refuses every later one the same
// way, so that an exit waits for no server. There is no way back.
void end_all_http_requests();
bool http_requests_ended();

// The HTTP client: HTTP/1.1 and HTTP/2 over TLS 1.2+, proxies from the standard
// environment variables, http and https only. Each request runs on its calling thread
// and reuses idle connections of earlier ones. Shared and thread-safe.
class HttpClient {
 private:
  struct Key {};

 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings = {});
  HttpClient(Key, std::shared_ptr<CurlPool> pool, int max_redirects);

  // Sends the request and returns once the final response's status line and headers
  // are in, its body not yet read. Redirects are followed (see plan_redirect); a
  // redirect to another origin loses the Authorization header. Failures: Network with
  // the client's text for transport failures, refused headers and refused redirects;
  // Cancelled or the no-progress Network of `options`, or Cancelled once
  // end_all_http_requests() was called; a body source's own error.
  Result<HttpResponse> send(HttpRequest request, const SendOptions& options = {}) const;

 private:
  std::shared_ptr<CurlPool> pool_;
  int max_redirects_;
};

}  // namespace pelmar::core
