#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace pelmar::core::testing {

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct EvpKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A certificate with its private key, made afresh for a test (valid from an hour ago
// for a day), so no key or expiry date lives in the tree.
struct TestCertificate {
  std::unique_ptr<X509, X509Deleter> certificate;
  std::unique_ptr<EVP_PKEY, EvpKeyDeleter> key;

  // The certificate alone, as PEM text.
  std::string pem() const;
};

// A self-signed root that may sign others.
TestCertificate make_test_root(std::string_view name);
// A server's certificate for one IP address, signed by `root`.
TestCertificate make_test_server_certificate(const TestCertificate& root, std::string_view ip);

}  // namespace pelmar::core::testing
