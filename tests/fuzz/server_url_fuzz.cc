// The server address a user types: an accepted address is a bare origin that the rules
// accept again unchanged, and a refusal is never empty.
#include "api/server_url.h"
#include "base/url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const core::ServerUrlResult result = core::normalize_server_url(fuzz::text_of(data, size));
  if (!result.ok()) {
    PELMAR_FUZZ_CHECK(!result.refusal().empty());
    return 0;
  }
  const std::string& origin = result.origin();
  PELMAR_FUZZ_CHECK(origin.starts_with("https://") || origin.starts_with("http://"));
  PELMAR_FUZZ_CHECK(!origin.ends_with("/"));
  PELMAR_FUZZ_CHECK(core::normalize_server_url(origin) == result);
  const core::Result<core::Url> url = core::Url::parse(origin);
  PELMAR_FUZZ_CHECK(url.ok());
  PELMAR_FUZZ_CHECK(url->origin() == origin);
  PELMAR_FUZZ_CHECK(url->username().empty() && url->password().empty());
  PELMAR_FUZZ_CHECK(url->path() == "/" && !url->query() && !url->fragment());
  return 0;
}
