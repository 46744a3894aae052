#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace pelmar::core {

// The service's web origin, used when no server address is configured and whenever
// the configured one is refused. Set at build time.
std::string default_server_url();

// Either the canonical origin of a server address or the text that tells the user why
// the address was refused. Callers show the refusal as it is, so it is not a CoreError.
class ServerUrlResult {
 public:
  static ServerUrlResult accepted(std::string origin) { return {true, std::move(origin)}; }
  static ServerUrlResult refused(std::string text) { return {false, std::move(text)}; }

  bool ok() const { return ok_; }
  // The origin when ok(): "scheme://host[:port]", no trailing "/".
  const std::string& origin() const { return text_; }
  // The refusal when !ok().
  const std::string& refusal() const { return text_; }

  friend bool operator==(const ServerUrlResult&, const ServerUrlResult&) = default;

 private:
  ServerUrlResult(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}

  bool ok_;
  std::string text_;
};

// Turns what a user typed as server address into the origin the client stores,
// compares byte for byte and puts in front of every request path. Surrounding white
// space is ignored, an empty text gives default_server_url(), and a text that does not
// start with "http://" or "https://" (any case) is read as https.
ServerUrlResult normalize_server_url(std::string_view text);

}  // namespace pelmar::core
