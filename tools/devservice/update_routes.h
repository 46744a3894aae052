#pragma once

#include <map>
#include <mutex>
#include <string>

#include <httplib.h>

namespace pelmar::devservice {

// The update service: files under /desktop/ (the release manifest
// "/desktop/updater.json" and the downloads it names) that tests put in place.
//   POST /__dev/update-files {path, base64}: serve these bytes at `path` (under /desktop/)
//   GET  /desktop/...                        the stored bytes, or 404
class UpdateFiles {
 public:
  void put(std::string path, std::string bytes);
  // False when nothing is stored at `path`.
  bool get(const std::string& path, std::string& bytes) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
};

void register_update_routes(httplib::Server& server, UpdateFiles& files);

}  // namespace pelmar::devservice
