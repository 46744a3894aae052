// The URL parser: a URL that parses serialises to a text that parses to the same URL
// (the serialisation is a fixed point), and the form reader's pairs survive the form
// writer.
#include "base/url.h"
#include "fuzz_check.h"

namespace {

using namespace pelmar;

void check_url(std::string_view text) {
  const core::Result<core::Url> url = core::Url::parse(text);
  if (!url) return;
  const std::string serialized = url->serialize();
  const core::Result<core::Url> again = core::Url::parse(serialized);
  PELMAR_FUZZ_CHECK(again.ok());
  PELMAR_FUZZ_CHECK(again->serialize() == serialized);
  PELMAR_FUZZ_CHECK(again->scheme() == url->scheme());
  PELMAR_FUZZ_CHECK(again->host_kind() == url->host_kind());
  PELMAR_FUZZ_CHECK(again->host() == url->host());
  PELMAR_FUZZ_CHECK(again->port() == url->port());
  PELMAR_FUZZ_CHECK(again->path() == url->path());
  PELMAR_FUZZ_CHECK(again->query() == url->query());
  PELMAR_FUZZ_CHECK(again->fragment() == url->fragment());
  PELMAR_FUZZ_CHECK(again->origin() == url->origin());
}

void check_form(std::string_view text) {
  const auto pairs = core::parse_form_urlencoded(text);
  PELMAR_FUZZ_CHECK(core::parse_form_urlencoded(core::form_urlencode(pairs)) == pairs);
}

void check_path_segment(std::string_view text) {
  const core::Result<std::string> segment = core::encode_path_segment(text);
  if (!segment) return;
  PELMAR_FUZZ_CHECK(!segment->empty() && *segment != "." && *segment != "..");
  PELMAR_FUZZ_CHECK(segment->find_first_of("/?#\\") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  check_url(text);
  check_form(text);
  check_path_segment(text);
  return 0;
}
