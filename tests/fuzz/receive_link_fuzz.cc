// Links of the program's own scheme, as another program may hand them over: either a
// receive link within the size limits whose link is not blank, or one of the refusal
// texts; an accepted link written in the page's form reads back the same.
#include "base/text.h"
#include "fuzz_check.h"
#include "receive_links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmar;
  const auto parsed = app::parse_receive_link(fuzz::text_of(data, size));
  if (const auto* refusal = std::get_if<std::string>(&parsed)) {
    PELMAR_FUZZ_CHECK(!refusal->empty());
    return 0;
  }
  const app::ReceiveLink& link = std::get<app::ReceiveLink>(parsed);
  PELMAR_FUZZ_CHECK(!core::trim_unicode_whitespace(link.link).empty());
  PELMAR_FUZZ_CHECK(link.link.size() <= app::kMaxReceiveLinkBytes);
  PELMAR_FUZZ_CHECK(!link.token || (!link.token->empty() &&
                                    link.token->size() <= app::kMaxReceiveTokenBytes));
  const std::optional<app::ReceiveLink> again = fuzz::check_record_round_trip<app::ReceiveLink>(
      core::write_record(link, core::JsonStyle::Compact));
  PELMAR_FUZZ_CHECK(again == link);
  return 0;
}
