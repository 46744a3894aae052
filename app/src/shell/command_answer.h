#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace pelmar::app {

// The one answer of a page command: a JSON value, kept as compact JSON text, or an error
// text that reaches the page unchanged.
class CommandAnswer {
 public:
  static CommandAnswer value(const nlohmann::ordered_json& json) {
    return CommandAnswer(true, json.dump());
  }
  // An answer already written as compact JSON (records keep their own key order).
  static CommandAnswer json_text(std::string compact_json) {
    return CommandAnswer(true, std::move(compact_json));
  }
  static CommandAnswer null() { return CommandAnswer(true, "null"); }
  static CommandAnswer error(std::string text) { return CommandAnswer(false, std::move(text)); }

  bool ok() const { return ok_; }
  // The compact JSON of the answer, or the error text.
  const std::string& text() const { return text_; }

 private:
  CommandAnswer(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}

  bool ok_;
  std::string text_;
};

}  // namespace pelmar::app
