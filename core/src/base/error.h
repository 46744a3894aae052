#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmar::core {

// The one error of the transfer core. Its three derived texts have different
// audiences: describe_error() fills progress events, user_message() answers the
// page's commands, is_retryable() decides whether a step is tried again. The page
// matches these texts by substring, so their wording is part of the contract.
class CoreError {
 public:
  enum class Kind { Network, Api, Io, Unauthenticated, Cancelled, Other };

  static CoreError network(std::string text);
  static CoreError api(std::uint16_t status, std::string code, std::string message);
  static CoreError io(std::string text);
  static CoreError unauthenticated();
  static CoreError cancelled();
  static CoreError other(std::string text);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The payload text of Network, Io and Other; empty for the others.
  const std::string& text() const { return text_; }
  // The Api fields; status is 0 and both strings empty for other kinds.
  std::uint16_t status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return text_; }

  // Debug form: the variant name, and for Api its fields. No user sees it.
  std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;  // Network/Io/Other text, or the Api message
  std::string code_;
  std::uint16_t status_ = 0;
};

// "network error: {}", the Api code alone, "io error: {}", "not signed in",
// "cancelled", or the Other text unchanged.
std::string describe_error(const CoreError& error);

// What a page command answers: for Api the code alone when the message is empty or
// equal to it, else "{code}: {message}"; every other kind its display text.
std::string user_message(const CoreError& error);

// The single retry rule of the core.
bool is_retryable(const CoreError& error);

// "<description> (os error N)", the system's untranslated description of errno.
std::string os_error_text(int errnum);

// Io with the system's text for an error number.
CoreError error_from_io(int errnum);
// Io with an error text the program made itself.
CoreError error_from_io(std::string own_message);

}  // namespace pelmar::core
