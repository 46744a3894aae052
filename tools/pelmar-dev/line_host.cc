#include "line_host.h"

#include <utility>

#include "base/json.h"

namespace pelmar::dev {

void LineHost::emit_event(std::string_view name, const std::string& payload_json) {
  output_.post(R"({"event":)" + core::write_json(core::Json(name), core::JsonStyle::Compact) +
               R"(,"payload":)" + payload_json + "}");
}

core::Status LineHost::spawn(std::string label, std::function<void()> body) {
  workers_.join_finished();
  return workers_.spawn(std::move(label), std::move(body));
}

bool LineHost::workers_done() {
  workers_.join_finished();
  return workers_.empty();
}

}  // namespace pelmar::dev
