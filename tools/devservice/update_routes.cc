/*
 * Serves update files out of memory: a POST decodes Base64 bytes into the shared map, and a GET
 * under /desktop/ answers with what is stored at exactly that request path. Both handlers reach
 * the map through its mutex.
 */
#include "update_routes.h"

#include <utility>

#include "base/base64.h"
#include "route_helpers.h"

namespace pelmar::devservice {

void UpdateFiles::put(std::string path, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[std::move(path)] = std::move(bytes);
}

bool UpdateFiles::get(const std::string& path, std::string& bytes) const {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(path);
  if (found == files_.end()) return false;
  // Copied while the lock is held, so a later put to the same path cannot change bytes already
  // being sent.
  bytes = found->second;
  return true;
}

// The handlers keep a reference to `files`, so it must outlive the server.
void register_update_routes(httplib::Server& server, UpdateFiles& files) {
  server.Post(
      "/__dev/update-files",
      with_json_body([&files](const httplib::Request&, const nlohmann::json& body) -> Answer {
        const std::string path = body.value("path", "");
        auto bytes = core::base64_decode(body.value("base64", ""));
        if (!path.starts_with("/desktop/") || !bytes) {
          return refusal(400, "INVALID_UPDATE_FILE", "path under /desktop/ and base64 needed");
        }
        files.put(path, std::move(bytes).value());
        return ok({{"ok", true}});
      }));
  server.Get(R"(/desktop/.+)", [&files](const httplib::Request& req, httplib::Response& res) {
    std::string bytes;
    if (!files.get(req.path, bytes)) {
      res.status = 404;
      return;
    }
    const bool manifest = req.path.ends_with(".json");
    res.set_content(std::move(bytes), manifest ? "application/json" : "application/octet-stream");
  });
}

}  // namespace pelmar::devservice
