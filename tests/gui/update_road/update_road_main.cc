// The desktop program as the AppImage build, its update component configured by the
// test through the environment: PELMAR_TEST_UPDATE_ENDPOINT (the release manifest),
// PELMAR_TEST_UPDATE_PUBKEY (Base64 of the minisign public-key file) and
// PELMAR_TEST_UPDATE_DOWNLOAD_CAP (bytes). Everything else is the program's own.
#include <cstdlib>
#include <memory>
#include <string>

#include "update/update_operations.h"
#include "window/startup.h"

namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  auto self = std::make_shared<pelmar::update::SelfUpdate>();
  self->install.package_kind = pelmar::update::PackageKind::AppImage;
  self->updater.endpoint = env_text("PELMAR_TEST_UPDATE_ENDPOINT");
  self->updater.public_key = env_text("PELMAR_TEST_UPDATE_PUBKEY");
  if (const std::string cap = env_text("PELMAR_TEST_UPDATE_DOWNLOAD_CAP"); !cap.empty()) {
    self->updater.download_cap = std::stoull(cap);
  }
  return pelmar::app::run(argc, argv,
                          pelmar::app::StartupOptions{.console_to_stdout = PELMAR_CONSOLE_TO_STDOUT,
                                                      .page_driver = PELMAR_PAGE_DRIVER,
                                                      .self_update = std::move(self)});
}
