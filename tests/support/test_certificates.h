#pragma once

#include <string>
#include <string_view>

#include "base/openssl_handles.h"

namespace pelmar::core::testing {

// A certificate with its private key, made afresh for a test (valid from an hour ago
// for a day), so no key or expiry date lives in the tree.
struct TestCertificate {
  X509Ptr certificate;
  EvpKeyPtr key;

  // The certificate alone, as PEM text.
  std::string pem() const;
};

// A self-signed root that may sign others.
TestCertificate make_test_root(std::string_view name);
// A server's certificate for one IP address, signed by `root`.
TestCertificate make_test_server_certificate(const TestCertificate& root, std::string_view ip);

}  // namespace pelmar::core::testing
