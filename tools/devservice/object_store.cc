/*
 * Provides a store without state: it reports no parts, accepts any completion without looking at
 * the request, and has nothing to discard.
 */
#include "object_store.h"

namespace pelmar::devservice {
namespace {

class TrustingObjectStore final : public ObjectStore {
 public:
  std::vector<StoredPart> stored_parts(const std::string&) override { return {}; }
  core::Status complete(const CompletionRequest&) override { return core::ok_status(); }
  void discard(const std::string&) override {}
};

}  // namespace

std::unique_ptr<ObjectStore> make_trusting_object_store() {
  return std::make_unique<TrustingObjectStore>();
}

}  // namespace pelmar::devservice
