#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace pelmar::devservice {

struct StoredPart {
  std::uint32_t part_number = 0;
  std::string etag;
  std::string checksum_crc32;  // Base64 of the part's CRC-32
};

struct CompletionRequest {
  std::string upload_id;
  std::string object_key;  // where the finished object must end up
  bool single_put = false;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;        // of the whole object, as the client declared it
  std::vector<StoredPart> parts;  // multipart only: the client's list, in part order
};

// The service's view of the object store behind the /storage/ routes. The service
// calls it without holding its state lock: completion may read and join large files.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The parts of a multipart upload that storage already holds, in part order; the
  // status of an upload reports them so a resumed upload skips them.
  virtual std::vector<StoredPart> stored_parts(const std::string& upload_id) = 0;

  // Proves that storage holds what the client claims (the single object, or every
  // listed part with its ETag and CRC-32, joining to `size` bytes and `crc32`) and
  // publishes the object under `object_key`. A failure is an Api error to answer.
  virtual core::Status complete(const CompletionRequest& request) = 0;

  // Drops whatever storage holds of an aborted upload.
  virtual void discard(const std::string& upload_id) = 0;
};

// Holds nothing and believes every completion: the stand-in until the /storage/
// routes keep real objects.
std::unique_ptr<ObjectStore> make_trusting_object_store();

}  // namespace pelmar::devservice
