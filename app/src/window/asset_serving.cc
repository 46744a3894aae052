/*
 * Answers page requests from the embedded asset table. A request path becomes a short list of
 * candidate keys, and the first one found supplies the body and, through its extension, the
 * content type. HTML answers also get a content security policy, which is split into directives,
 * extended with nonces and the page's digests, and joined again.
 */
#include "asset_serving.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/base64.h"

namespace pelmar::app {
namespace {

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kContentTypes{
    TypeByExtension{".html", "text/html"},       TypeByExtension{".js", "text/javascript"},
    TypeByExtension{".css", "text/css"},         TypeByExtension{".woff2", "font/woff2"},
    TypeByExtension{".txt", "text/plain"},       TypeByExtension{".json", "application/json"},
    TypeByExtension{".svg", "image/svg+xml"},    TypeByExtension{".png", "image/png"},
};

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length test must come first, or the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string nonce_source() {
  std::array<std::uint8_t, 16> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  return "'nonce-" + core::base64_encode(std::span<const std::uint8_t>(bytes)) + "'";
}

// The policy's directives, each without the separating "; ".
std::vector<std::string> directives_of(std::string_view policy) {
  std::vector<std::string> directives;
  while (!policy.empty()) {
    const std::size_t end = policy.find(';');
    std::string_view directive = policy.substr(0, end);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    // Empty pieces are dropped, so a trailing or doubled semicolon adds no directive.
    if (!directive.empty()) directives.emplace_back(directive);
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 1);
  }
  return directives;
}

void add_sources(std::vector<std::string>& directives, std::string_view name,
                 const std::string& sources) {
  // The trailing space keeps "script-src" from matching a longer name such as "script-src-elem".
  const std::string prefix = std::string(name) + " ";
  for (std::string& directive : directives) {
    if (directive.starts_with(prefix)) {
      directive += " " + sources;
      return;
    }
  }
  // A new directive replaces the fallback to default-src, so 'self' is included to keep the
  // application's own files allowed.
  directives.push_back(prefix + "'self' " + sources);
}

}  // namespace

std::string_view content_type_of(std::string_view path) {
  for (const TypeByExtension& entry : kContentTypes) {
    if (ends_with(path, entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

std::string policy_with_nonces(std::string_view policy,
                               const std::vector<std::string_view>& digests) {
  std::vector<std::string> directives = directives_of(policy);
  std::string script_sources = nonce_source();
  for (std::string_view digest : digests) script_sources += " " + std::string(digest);
  // kContentSecurityPolicy has no script-src, so this appends one as a fifth directive, while its
  // style-src is extended in place. The two get different nonces.
  add_sources(directives, "script-src", script_sources);
  add_sources(directives, "style-src", nonce_source());
  std::string joined;
  for (const std::string& directive : directives) {
    if (!joined.empty()) joined += "; ";
    joined += directive;
  }
  return joined;
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table,
                                       std::string_view request_path) {
  std::string key(request_path);
  if (key.empty() || key.front() != '/') key.insert(0, "/");
  // "/about" tries "/about", "/about.html", "/about/index.html" and then "/index.html". A missing
  // "/x.png" therefore ends at the main page.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    std::optional<std::string> body = table.lookup_asset(candidate);
    if (!body) continue;
    // Path and type follow the key that answered, not the request, so a fallback to the page is
    // labelled text/html even if an image was asked for.
    ServedAsset served{.path = candidate,
                       .body = std::move(*body),
                       .content_type = std::string(content_type_of(candidate)),
                       .content_security_policy = std::nullopt};
    if (ends_with(candidate, ".html")) {
      served.content_security_policy =
          policy_with_nonces(kContentSecurityPolicy, table.csp_digests_for_page(candidate));
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace pelmar::app
