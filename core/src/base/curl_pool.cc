#include "base/curl_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/trusted_roots.h"

namespace pelmar::core {
namespace {

// Idle pairs kept beyond this are closed: enough for every range and part worker of
// a busy moment, few enough that forgotten connections do not pile up.
constexpr std::size_t kMaxIdle = 48;

// Small enough that a received piece is still in the cache when it is written out.
constexpr long kReceiveBufferSize = 256L << 10;
// For a body read under a bandwidth limit: at 64 KiB/s shared by five downloads, a
// read this size is paid for in a little over a second.
constexpr long kSmallReceiveBufferSize = 16L << 10;
// No read time-out exists, so keep-alive probes are what ends a silently dead
// connection: the first after 30 s of silence, then every 15 s.
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kKeepAliveIntervalSeconds = 15;

// libcurl opens its sockets without close-on-exec; a program launched meanwhile (a
// browser, the file manager) would inherit every connection.
curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

CurlPool::CurlPool(Key, HttpClientSettings settings, std::shared_ptr<const TrustedRoots> roots)
    : settings_(std::move(settings)), roots_(std::move(roots)) {}

Result<std::shared_ptr<CurlPool>> CurlPool::create(HttpClientSettings settings) {
  if (settings.user_agent.empty()) settings.user_agent = "pelmar-desktop/" PELMAR_VERSION;
  std::shared_ptr<const TrustedRoots> roots;
  if (settings.ca_pem) {
    roots = PELMAR_TRY(TrustedRoots::create(std::move(*settings.ca_pem)));
    settings.ca_pem.reset();
  }
  auto pool = std::make_shared<CurlPool>(Key{}, std::move(settings), std::move(roots));
  pool->share_.reset(curl_share_init());
  CURLSH* share = pool->share_.get();
  if (share == nullptr ||
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlPool::lock_share) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlPool::unlock_share) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_USERDATA, pool.get()) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return CoreError::other("failed to set up the HTTP client's shared caches");
  }
  return pool;
}

void CurlPool::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
  static_cast<CurlPool*>(pool)->share_locks_[data].lock();
}

void CurlPool::unlock_share(CURL*, curl_lock_data data, void* pool) {
  static_cast<CurlPool*>(pool)->share_locks_[data].unlock();
}

Result<CurlConnection> CurlPool::take(bool small_reads) {
  {
    std::lock_guard lock(idle_mu_);
    const auto newest = std::find_if(idle_.rbegin(), idle_.rend(), [&](const CurlConnection& idle) {
      return idle.small_reads == small_reads;
    });
    if (newest != idle_.rend()) {
      CurlConnection connection = std::move(*newest);
      idle_.erase(std::next(newest).base());
      return connection;
    }
  }
  CurlConnection connection{CurlMultiPtr(curl_multi_init()), CurlEasyPtr(curl_easy_init()), {},
                            small_reads};
  if (!connection.multi || !connection.easy) {
    return CoreError::other("failed to create an HTTP connection handle");
  }
  PELMAR_CHECK(configure(connection.easy.get(), small_reads));
  return connection;
}

void CurlPool::give(CurlConnection connection) {
  CurlConnection dropped;  // closed after the lock is let go
  std::lock_guard lock(idle_mu_);
  // The oldest pair makes room, whatever its kind: a spell of requests of one kind must
  // not leave the other kind with no idle pair to reuse afterwards.
  if (idle_.size() >= kMaxIdle) {
    dropped = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(connection));
}

Status CurlPool::configure(CURL* easy, bool small_reads) const {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
  set(CURLOPT_SHARE, share_.get());
  set(CURLOPT_USERAGENT, settings_.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(settings_.connect_timeout).count()));
  // Redirects are followed by the client itself, which checks each target first.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set(CURLOPT_BUFFERSIZE, small_reads ? kSmallReceiveBufferSize : kReceiveBufferSize);
  if (rc != CURLE_OK) {
    return CoreError::other(std::string("failed to configure an HTTP request: ") +
                            curl_easy_strerror(rc));
  }
  // The built-in roots replace the system store rather than adding to it.
  return roots_ ? roots_->apply_to(easy) : ok_status();
}

}  // namespace pelmar::core
