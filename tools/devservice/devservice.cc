#include "devservice.h"

#include <system_error>
#include <utility>

#include "health_routes.h"

namespace pelmar::devservice {

DevService::DevService(DevServiceOptions options) : options_(std::move(options)) {
  register_routes();
}

void DevService::register_routes() { register_health_routes(server_); }

std::optional<int> DevService::bind(std::string& error) {
  if (options_.data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*options_.data_dir, ec);
    if (ec) {
      error = "cannot create the data folder " + options_.data_dir->string() + ": " + ec.message();
      return std::nullopt;
    }
  }
  const int port = options_.port == 0 ? server_.bind_to_any_port("127.0.0.1")
                                      : (server_.bind_to_port("127.0.0.1", options_.port)
                                             ? options_.port
                                             : -1);
  if (port <= 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(options_.port);
    return std::nullopt;
  }
  return port;
}

bool DevService::serve() { return server_.listen_after_bind(); }

void DevService::stop() { server_.stop(); }

}  // namespace pelmar::devservice
