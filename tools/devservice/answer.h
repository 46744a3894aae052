#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace pelmar::devservice {

// One answer of the service: a status and a JSON body. Refusals travel through the
// service's functions as CoreError::api values and become {code, message} answers,
// so PELMAR_TRY can be used in functions that return an Answer.
struct Answer {
  Answer(int status, nlohmann::json body) : status(status), body(std::move(body)) {}
  Answer(const core::CoreError& error);  // NOLINT(implicit): for PELMAR_TRY

  int status;
  nlohmann::json body;
};

inline Answer ok(nlohmann::json body) { return Answer(200, std::move(body)); }

inline core::CoreError refusal(int status, std::string code, std::string message) {
  return core::CoreError::api(static_cast<std::uint16_t>(status), std::move(code),
                              std::move(message));
}

}  // namespace pelmar::devservice
