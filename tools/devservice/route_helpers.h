#pragma once

#include <functional>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "answer.h"
#include "base/result.h"

namespace pelmar::devservice {

// Writes the answer as compact JSON with its status.
void reply(httplib::Response& res, const Answer& answer);

// The request body as a JSON object (Api 400 "INVALID_JSON" otherwise).
core::Result<nlohmann::json> json_body(const httplib::Request& req);

// The bearer token of the request's Authorization header; empty when there is none.
std::string request_bearer(const httplib::Request& req);

std::optional<std::string> query_value(const httplib::Request& req, const std::string& name);

// A handler for routes whose body is a JSON object: an unreadable body is answered
// with the refusal of json_body() before `handle` runs.
httplib::Server::Handler with_json_body(
    std::function<Answer(const httplib::Request&, const nlohmann::json&)> handle);

}  // namespace pelmar::devservice
