#include "devservice.h"

#include <system_error>
#include <thread>
#include <utility>

#include "health_routes.h"
#include "service_routes.h"
#include "storage_routes.h"
#include "update_routes.h"

namespace pelmar::devservice {

DevService::DevService(DevServiceOptions options) : options_(std::move(options)) {
  auto storage = ObjectStorage::open(options_.data_dir);
  if (storage) {
    storage_ = storage->get();
    state_ = std::make_unique<ServiceState>(options_.service, std::move(storage).value());
  } else {
    storage_error_ = storage.error().text();
    state_ = std::make_unique<ServiceState>(options_.service);
  }
  register_routes();
}

void DevService::register_routes() {
  // Ranged downloads and their peers in the benchmarks keep many connections open at
  // once, each holding a server thread while it is kept alive.
  constexpr std::size_t kServerThreads = 128;
  constexpr std::size_t kRequestsPerConnection = 10000;
  server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_.set_keep_alive_max_count(kRequestsPerConnection);
  // Answers go out as a head and a body write: without this, the body waits for the
  // client's delayed acknowledgement of the head, some 40 ms per request.
  server_.set_tcp_nodelay(true);
  install_fault_knobs(server_, knobs_);
  register_health_routes(server_);
  register_service_routes(server_, *state_);
  if (storage_ != nullptr) register_storage_routes(server_, *state_, *storage_, knobs_);
  register_update_routes(server_, update_files_);
}

std::optional<int> DevService::bind(std::string& error) {
  if (!storage_error_.empty()) {
    error = "cannot open the object storage: " + storage_error_;
    return std::nullopt;
  }
  if (options_.data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*options_.data_dir, ec);
    if (ec) {
      error = "cannot create the data folder " + options_.data_dir->string() + ": " + ec.message();
      return std::nullopt;
    }
  }
  int port = options_.port;
  if (port == 0) {
    port = server_.bind_to_any_port("127.0.0.1");
  } else if (!server_.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(options_.port);
    return std::nullopt;
  }
  state_->set_origin("http://127.0.0.1:" + std::to_string(port));
  return port;
}

bool DevService::serve() {
  const bool ok = server_.listen_after_bind();
  served_ = true;
  return ok;
}

void DevService::stop() {
  // The server ignores a stop that comes before it has begun listening (a signal right
  // after the port line), so wait for that moment, or for serving to have failed.
  while (!server_.is_running() && !served_) std::this_thread::yield();
  // A stalled answer would hold its server thread, and so the stop, for its whole delay.
  knobs_.release_stalls();
  server_.stop();
}

}  // namespace pelmar::devservice
