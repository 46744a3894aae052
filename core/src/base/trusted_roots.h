#pragma once

#include <curl/curl.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/openssl_handles.h"
#include "base/result.h"

namespace pelmar::core {

// A fixed set of root certificates, read once, that alone verify the servers of every
// TLS connection a client opens. Handed to libcurl as PEM text instead, the whole text
// (over 200 KiB for the public roots) was copied for every request and parsed again for
// every connection, at about 25 ms of CPU.
class TrustedRoots {
 public:
  // Reads concatenated PEM certificates; refuses a text that holds none or a damaged one.
  static Result<std::shared_ptr<const TrustedRoots>> parse(std::string_view pem);

  // Makes a handle's TLS connections verify servers against these roots alone. The
  // roots must outlive the handle's transfers.
  Status apply_to(CURL* easy) const;

 private:
  struct Key {};
  using Certificates = std::vector<X509Ptr>;

 public:
  TrustedRoots(Key, Certificates certificates) : certificates_(std::move(certificates)) {}

 private:
  static CURLcode install(CURL*, void* ssl_ctx, void* roots);

  const Certificates certificates_;
};

}  // namespace pelmar::core
