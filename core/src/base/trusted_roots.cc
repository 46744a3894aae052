#include "base/trusted_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string_view>
#include <utility>

namespace pelmar::core {
namespace {

// libcurl hands the TLS context to the callback untyped; only OpenSSL's is understood.
bool tls_is_openssl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info->ssl_version != nullptr &&
         std::string_view(info->ssl_version).starts_with("OpenSSL/");
}

// Every certificate of the text, or none when it holds a damaged one.
std::vector<X509Ptr> parse_certificates(std::string_view pem) {
  std::vector<X509Ptr> certificates;
  const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return certificates;
  ERR_clear_error();
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
    // Works out the extensions now, while one thread holds the certificate: the
    // connections that share it later only read them.
    X509_check_purpose(certificate, -1, 0);
  }
  // Reading stops at the text's end, where no further certificate starts, or at a
  // damaged one.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    certificates.clear();
  }
  return certificates;
}

}  // namespace

Result<std::shared_ptr<const TrustedRoots>> TrustedRoots::create(std::string pem) {
  if (!tls_is_openssl()) {
    return CoreError::other("the HTTP library does not use OpenSSL for TLS");
  }
  return std::make_shared<const TrustedRoots>(Key{}, std::move(pem));
}

Status TrustedRoots::apply_to(CURL* easy) const {
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TrustedRoots::install);
  if (rc == CURLE_OK) {
    rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustedRoots*>(this));
  }
  // Nothing of the system's store is loaded besides.
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  if (rc != CURLE_OK) {
    return CoreError::other(std::string("failed to set the trusted root certificates: ") +
                            curl_easy_strerror(rc));
  }
  return ok_status();
}

const std::vector<X509Ptr>& TrustedRoots::certificates() const {
  std::call_once(parse_once_, [this] {
    certificates_ = parse_certificates(pem_);
    std::string().swap(pem_);
  });
  return certificates_;
}

// Runs for each new TLS connection, before its handshake. The certificates go into the
// connection's own store by reference (about 0.4 ms for the public roots): libcurl
// still sets that store up after this call, so a store shared between connections
// would be changed by every one of them.
CURLcode TrustedRoots::install(CURL*, void* ssl_ctx, void* roots) {
  const auto& certificates = static_cast<const TrustedRoots*>(roots)->certificates();
  if (certificates.empty()) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const X509Ptr& certificate : certificates) {
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

}  // namespace pelmar::core
