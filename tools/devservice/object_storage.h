#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crc32.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "object_store.h"

namespace pelmar::devservice {

// The loopback object storage behind the /storage/ routes. Every stored object and
// multipart part is a file of its own, named at random and kept in one of 256 folders
// under the storage folder, so nothing a request says ever becomes a path; the index
// from keys and parts to those files lives in memory, like the rest of the service's
// state. Bodies stream to disk as they arrive and are streamed back from disk: no
// object is ever held in memory.
//
// Completing a multipart upload only checks and moves its part files into the object,
// as object stores do, so completion costs the same for any size; reads are served from
// the part files in turn, so no read pays for joining them either.
//
// Thread-safe. The index lock is held only to look entries up or swap them, never
// while bytes are copied; a reader keeps its open file even when the entry is replaced
// meanwhile.
class ObjectStorage final : public ObjectStore {
 public:
  // One stored body as the index knows it.
  struct Blob {
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    std::string etag;  // with its double quotes, as the answers carry it
  };

  // A body being received into a new file, written in large pieces whatever the size
  // of the pieces it is given. Destroying it without committing it removes the file.
  class Incoming {
   public:
    Incoming(Incoming&& other) noexcept;
    Incoming& operator=(Incoming&&) = delete;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    ~Incoming();

    core::Status write(std::string_view bytes);
    // Writes out what is still held; due once the body is complete, before a commit.
    core::Status finish();
    std::uint64_t size() const { return size_; }
    std::uint32_t crc32() const { return crc_.value(); }

   private:
    friend class ObjectStorage;
    Incoming(std::filesystem::path file, core::UniqueFd fd)
        : file_(std::move(file)), fd_(std::move(fd)) {}

    std::filesystem::path file_;  // empty once committed or moved from
    core::UniqueFd fd_;
    std::string held_;  // received, not yet written
    std::uint64_t size_ = 0;
    core::Crc32 crc_;
  };

  // An object opened for reading: its files in order, each opened, with their sizes.
  struct OpenObject {
    struct Segment {
      core::UniqueFd file;
      std::uint64_t size = 0;
    };
    std::vector<Segment> segments;
    std::uint64_t size = 0;
    std::string etag;

    // Reads up to `into.size()` bytes of the object from `offset`, within one segment;
    // answers how many, or -1 with errno set.
    ssize_t read_at(std::uint64_t offset, std::span<char> into) const;
  };

  // With a data folder the files live in its "storage" folder; without one, in a
  // private folder under the system's temporary folder that goes away with the
  // storage.
  static core::Result<std::unique_ptr<ObjectStorage>> open(
      const std::optional<std::filesystem::path>& data_dir);

  ObjectStorage(std::filesystem::path root, bool owns_root);
  ~ObjectStorage() override;
  ObjectStorage(const ObjectStorage&) = delete;
  ObjectStorage& operator=(const ObjectStorage&) = delete;

  // A new body of the announced `length`.
  core::Result<Incoming> receive(std::uint64_t length);
  // Publishes the received body as the object `key` or as one part of an upload,
  // replacing what was there; answers its entry.
  Blob commit_object(Incoming incoming, const std::string& key);
  Blob commit_part(Incoming incoming, const std::string& upload_id, std::uint32_t part_number);

  // The object's files, opened while the index is locked, so that a replacement of the
  // object meanwhile cannot change what this reader sees.
  std::optional<OpenObject> open_object(const std::string& key);

  std::vector<StoredPart> stored_parts(const std::string& upload_id) override;
  // A single PUT's object must be there with the declared size and CRC-32. A multipart
  // upload's listed parts must each be stored with the listed ETag (quotes aside) and
  // CRC-32 (when listed), and join to the declared size and CRC-32; they then make up
  // the object, in list order, and the upload's other parts are dropped. Refusals are Api 400: "OBJECT_NOT_FOUND",
  // "INVALID_PART", "SIZE_MISMATCH", "CHECKSUM_MISMATCH".
  core::Status complete(const CompletionRequest& request) override;
  void discard(const std::string& upload_id) override;

 private:
  // A published object: the file of a single PUT, or the part files of a completed
  // multipart upload in order.
  struct StoredObject {
    std::vector<std::filesystem::path> files;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    std::string etag;
  };

  // Creates the folders the blob files are spread over.
  core::Status make_folders() const;
  // Turns a fully received body into an index entry with a fresh ETag.
  static Blob seal(Incoming incoming);
  core::Status check_object(const CompletionRequest& request);
  core::Status publish_parts(const CompletionRequest& request);

  const std::filesystem::path root_;
  const bool owns_root_;
  std::mutex mutex_;  // over the two maps
  std::map<std::string, StoredObject> objects_;
  std::map<std::string, std::map<std::uint32_t, Blob>> parts_;  // by upload id
};

}  // namespace pelmar::devservice
