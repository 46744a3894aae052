/*
 * Turns version text into a SemVer, prints it back and orders two of them. Parsing cuts from the
 * right end: build identifiers, then pre-release identifiers, then the three numbers. The first
 * piece that breaks a rule ends it with nullopt, so no half-filled version gets out. Printing
 * relies on the non-empty identifiers that parsing guarantees.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace pelmar::update {
namespace {

bool is_numeric(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// A lone "0" passes but "01" does not. A number beyond 64 bits, such as 18446744073709551616,
// makes from_chars report an error and gives nullopt instead of a wrapped value.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_numeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers; pre-release numbers may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre) {
  std::vector<std::string> ids;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view id = text.substr(0, dot);
    // The empty test also catches "a..b", a trailing dot and wholly empty text, since each leaves
    // an empty piece for some round.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    if (pre && is_numeric(id) && !parse_number(id)) return std::nullopt;
    ids.emplace_back(id);
    if (dot == std::string_view::npos) return ids;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_numeric(a);
  const bool b_num = is_numeric(b);
  if (a_num && b_num) {
    // Without leading zeros a longer number is larger; build identifiers may have them.
    const std::string_view at =
        std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view bt =
        std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    // With zeros stripped, "10" beats "9" by length alone, and at equal length character order is
    // numeric order. Nothing is converted to an integer, so long build numbers cannot overflow.
    if (at.size() != bt.size()) return at.size() <=> bt.size();
    if (auto c = at.compare(bt) <=> 0; c != 0) return c;
    // Equal values still differ by their zeros: "7" sorts before "007", so only identical
    // identifiers compare equal.
    return a.size() <=> b.size();
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  // Build goes first because it may itself hold a dash: in "1.0.0+a-b", looking for the dash first
  // would cut inside the build part. A second '+' stays in the build text and is refused there.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return version;
}

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // An empty pre-release list must be handled here: compare_identifiers would rank it lowest,
  // putting 1.0.0 below 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

}  // namespace pelmar::update
