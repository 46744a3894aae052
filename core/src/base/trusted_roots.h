#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/openssl_handles.h"
#include "base/result.h"

namespace pelmar::core {

// A fixed set of root certificates that alone verify the servers of every TLS
// connection a client opens. Handed to libcurl as PEM text instead, the whole text
// (over 200 KiB for the public roots) was copied for every request and parsed again for
// every connection, at about 25 ms of CPU and a parsed copy held by each connection.
// Here it is parsed once, at the client's first TLS connection, so a client that opens
// none never holds the parsed roots.
class TrustedRoots {
 public:
  // Takes concatenated PEM certificates. A text that holds none, or a damaged one, makes
  // every TLS connection fail its handshake, as libcurl does with such a text of its own.
  static Result<std::shared_ptr<const TrustedRoots>> create(std::string pem);

  // Makes a handle's TLS connections verify servers against these roots alone. The
  // roots must outlive the handle's transfers.
  Status apply_to(CURL* easy) const;

 private:
  struct Key {};

 public:
  TrustedRoots(Key, std::string pem) : pem_(std::move(pem)) {}

 private:
  static CURLcode install(CURL*, void* ssl_ctx, void* roots);
  // The certificates, parsed on the first call; none when the text is unusable.
  const std::vector<X509Ptr>& certificates() const;

  mutable std::once_flag parse_once_;
  mutable std::string pem_;  // emptied once parsed
  mutable std::vector<X509Ptr> certificates_;
};

}  // namespace pelmar::core
