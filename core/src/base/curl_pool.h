#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/curl_handles.h"
#include "base/http_client_settings.h"
#include "base/result.h"

namespace pelmar::core {

class TrustedRoots;

// One request's private transfer machinery: an easy handle driven through its own
// multi handle. The multi handle keeps the connection cache, so a pair taken again
// later reuses the connections its earlier requests opened.
struct CurlConnection {
  CurlMultiPtr multi;  // declared first: the easy handle goes before its multi
  CurlEasyPtr easy;
  // Where responses on this pair collect their body pieces. Kept with the pair so that a
  // piece costs neither an allocation nor fresh pages, request after request.
  std::string body_buffer;
  // The handle's receive buffer is the small one (see HttpRequest::small_reads). libcurl
  // refuses a new buffer size on a handle that has transferred, so the size is chosen
  // when the handle is made and the pair only ever serves requests of its kind.
  bool small_reads = false;
};

// The handles of one HttpClient: idle connection pairs handed out to one request at a
// time, a DNS and TLS-session cache shared by all of them, and the options every
// request of the client carries. Thread-safe; lives as long as any pair taken from it.
class CurlPool {
 public:
  static Result<std::shared_ptr<CurlPool>> create(HttpClientSettings settings);

  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  // The most recently returned idle pair of the kind asked for (the one with the
  // warmest connections), or a new one. Its easy handle carries the client-wide
  // options; the per-request ones are whatever its last request set.
  Result<CurlConnection> take(bool small_reads);
  // Takes back a pair whose easy handle is no longer in its multi handle. A full idle
  // list closes its oldest pair, of either kind, to keep this one.
  void give(CurlConnection connection);

 private:
  struct Key {};

 public:
  CurlPool(Key, HttpClientSettings settings, std::shared_ptr<const TrustedRoots> roots);

 private:
  // Sets the client-wide options on a new handle: user agent, time-outs, protocols,
  // TLS, keep-alive, the receive buffer's size (see CurlConnection::small_reads) and the
  // shared caches.
  Status configure(CURL* easy, bool small_reads) const;
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* pool);
  static void unlock_share(CURL*, curl_lock_data data, void* pool);

  const HttpClientSettings settings_;
  // Made from the settings' ca_pem, which they no longer hold; none where the TLS
  // library's default store serves.
  const std::shared_ptr<const TrustedRoots> roots_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  CurlSharePtr share_;  // outlives every easy handle below
  std::mutex idle_mu_;
  std::vector<CurlConnection> idle_;  // of both kinds, oldest first
};

}  // namespace pelmar::core
