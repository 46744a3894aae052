/*
 * Keeps uploaded bodies as randomly named files and maps object keys and upload parts to them
 * through an index in memory. A body travels from receive() through Incoming::write() and finish()
 * to commit_object() or commit_part(), which seal it and swap it into the index; complete() later
 * turns parts into an object, and open_object() hands out open files for read_at(). The two maps
 * are the shared state, touched only under mutex_. Files that lose their entry are removed after
 * the lock is released, so deletions do not hold up other requests.
 */
#include "object_storage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "answer.h"
#include "base/fs.h"
#include "secrets.h"

namespace pelmar::devservice {
namespace {

namespace fs = std::filesystem;

// The server hands bodies over in pieces of a few KiB; a write per piece would cost as
// much as the receiving.
constexpr std::size_t kWritePiece = 1 << 20;
// Blob files are spread over this many folders, named by the first two hexadecimal
// digits of the blob's name: bodies that arrive together then create their files in
// different folders instead of queueing on one folder's lock.
constexpr int kFanOut = 256;

// Splits the index into its high and low four bits, one digit each: 171 gives 10 and 11, so the
// folder is "ab". The index must stay below 256, or the lookup would run past the digits.
std::string fan_out_folder(int index) {
  constexpr std::string_view kHex = "0123456789abcdef";
  return {kHex[static_cast<std::size_t>(index >> 4)], kHex[static_cast<std::size_t>(index & 15)]};
}

// Errors are dropped because this runs in a destructor or after the index has changed, where no
// caller could undo anything. An empty path means there is nothing to remove, as for a part stored
// for the first time.
void remove_file(const fs::path& file) {
  if (file.empty()) return;
  std::error_code ignored;
  fs::remove(file, ignored);
}

// Makes ETags comparable whether or not the client kept the quotes: "abc" and abc both come out as
// abc.
std::string_view unquoted(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return etag;
}

core::CoreError invalid_part(std::uint32_t number, std::string_view problem) {
  return refusal(400, "INVALID_PART",
                 "part " + std::to_string(number) + " " + std::string(problem));
}

// Size is compared before CRC-32, so a body cut short is reported as SIZE_MISMATCH rather than as
// a checksum problem.
core::Status check_joined(const CompletionRequest& request, std::uint64_t size,
                          std::uint32_t crc32) {
  if (size != request.size) {
    return refusal(
        400, "SIZE_MISMATCH",
        "storage holds " + std::to_string(size) + " bytes, not " + std::to_string(request.size));
  }
  if (crc32 != request.crc32) {
    return refusal(400, "CHECKSUM_MISMATCH",
                   "storage holds bytes of CRC-32 " + core::crc32_hex(crc32) + ", not " +
                       core::crc32_hex(request.crc32));
  }
  return core::ok_status();
}

}  // namespace

// Taking the path out of `other` hands over the duty to delete the file: the emptied source
// removes nothing when it is destroyed.
ObjectStorage::Incoming::Incoming(Incoming&& other) noexcept
    : file_(std::exchange(other.file_, {})),
      fd_(std::move(other.fd_)),
      held_(std::move(other.held_)),
      size_(other.size_),
      crc_(other.crc_) {}

ObjectStorage::Incoming::~Incoming() {
  fd_.reset();
  remove_file(file_);
}

// Size and CRC-32 count bytes on arrival, so they describe the file only once finish() has written
// the rest. With pieces of 4096 bytes, the first 255 just gather in held_; the 256th brings it to
// 1048576 and triggers a write.
core::Status ObjectStorage::Incoming::write(std::string_view bytes) {
  crc_.update(bytes);
  size_ += bytes.size();
  held_ += bytes;
  return held_.size() >= kWritePiece ? finish() : core::ok_status();
}

core::Status ObjectStorage::Incoming::finish() {
  const core::Status written = core::write_all(fd_.get(), held_);
  // Emptied whether or not the write succeeded, so a failed write cannot be retried from here: the
  // caller has to give up the body at the first error.
  held_.clear();
  return written;
}

core::Result<std::unique_ptr<ObjectStorage>> ObjectStorage::open(
    const std::optional<fs::path>& data_dir) {
  if (!data_dir) {
    std::error_code ec;
    // mkdtemp() replaces the six X characters in place, so this has to be a writable string, and
    // it names the real folder only after that call.
    std::string root = (fs::temp_directory_path(ec) / "devservice-storage-XXXXXX").string();
    if (ec) return core::error_from_io(ec.value());
    if (::mkdtemp(root.data()) == nullptr) return core::error_from_io(errno);
    // Ownership is set before the folders are made, so if make_folders() fails, the destructor
    // removes the partly filled root.
    auto storage = std::make_unique<ObjectStorage>(root, true);
    PELMAR_CHECK(storage->make_folders());
    return storage;
  }
  // The index of files left by an earlier run is gone with that run's memory.
  const fs::path root = *data_dir / "storage";
  std::error_code ec;
  // A missing folder counts as success here, so a first run passes as well.
  fs::remove_all(root, ec);
  if (!ec) fs::create_directories(root, ec);
  if (ec) return core::error_from_io(ec.value());
  auto storage = std::make_unique<ObjectStorage>(root, false);
  PELMAR_CHECK(storage->make_folders());
  return storage;
}

core::Status ObjectStorage::make_folders() const {
  for (int index = 0; index < kFanOut; ++index) {
    std::error_code ec;
    fs::create_directory(root_ / fan_out_folder(index), ec);
    if (ec) return core::error_from_io(ec.value());
  }
  return core::ok_status();
}

ObjectStorage::ObjectStorage(fs::path root, bool owns_root)
    : root_(std::move(root)), owns_root_(owns_root) {}

ObjectStorage::~ObjectStorage() {
  if (!owns_root_) return;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

core::Result<ObjectStorage::Incoming> ObjectStorage::receive(std::uint64_t length) {
  // The first two characters select the folder, so the token has to start with lowercase
  // hexadecimal digits to land in one that make_folders() created.
  const std::string name = random_token("", 16);
  fs::path file = root_ / name.substr(0, 2) / ("blob-" + name);
  // O_EXCL turns a name collision into an error instead of overwriting another blob.
  core::UniqueFd fd{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (!fd.valid()) return core::error_from_io(errno);
  Incoming incoming(std::move(file), std::move(fd));
  // Room for the whole body (up to one write's worth) from the start: growing the
  // buffer piece by piece would copy it over and over.
  incoming.held_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, kWritePiece)));
  return incoming;
}

// Needs finish() to have run: this closes the file without writing held_, while the entry's size
// counts those bytes too. Emptying file_ keeps the destructor of `incoming` from deleting the file
// the entry now names.
ObjectStorage::Blob ObjectStorage::seal(Incoming incoming) {
  incoming.fd_.reset();
  Blob blob{std::exchange(incoming.file_, {}), incoming.size(), incoming.crc32(),
            "\"" + random_token("", 16) + "\""};
  return blob;
}

ObjectStorage::Blob ObjectStorage::commit_object(Incoming incoming, const std::string& key) {
  Blob blob = seal(std::move(incoming));
  std::vector<fs::path> replaced;
  {
    std::lock_guard lock(mutex_);
    // For a new key, objects_[key] first creates an empty entry, so the exchange yields no files
    // and nothing is removed below.
    replaced =
        std::exchange(objects_[key], StoredObject{{blob.file}, blob.size, blob.crc32, blob.etag})
            .files;
  }
  // Readers open their files under the same lock, so each one either already holds the old files
  // open, which POSIX keeps readable after removal, or will find the new entry.
  for (const fs::path& file : replaced) remove_file(file);
  return blob;
}

ObjectStorage::Blob ObjectStorage::commit_part(Incoming incoming, const std::string& upload_id,
                                               std::uint32_t part_number) {
  Blob blob = seal(std::move(incoming));
  fs::path replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(parts_[upload_id][part_number], blob).file;
  }
  remove_file(replaced);
  return blob;
}

std::optional<ObjectStorage::OpenObject> ObjectStorage::open_object(const std::string& key) {
  OpenObject opened;
  {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    const StoredObject& object = it->second;
    for (const fs::path& file : object.files) {
      core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) return std::nullopt;
      opened.segments.push_back({std::move(fd), 0});
    }
    opened.size = object.size;
    opened.etag = object.etag;
  }
  // The sizes can be read outside the lock because a committed file is not written again.
  for (OpenObject::Segment& segment : opened.segments) {
    struct stat st {};
    if (::fstat(segment.file.get(), &st) != 0) return std::nullopt;
    segment.size = static_cast<std::uint64_t>(st.st_size);
  }
  return opened;
}

// Walks the segments, lowering `offset` by the size of each one passed. With segments of 5 and 7
// bytes, offset 6 skips the first and reads at most 6 bytes from byte 1 of the second. Empty
// segments are passed over. A read stops at its segment's end, so a caller has to loop; for a
// non-empty `into`, 0 means the object has ended.
ssize_t ObjectStorage::OpenObject::read_at(std::uint64_t offset, std::span<char> into) const {
  for (const Segment& segment : segments) {
    if (offset < segment.size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), segment.size - offset));
      ssize_t got = 0;
      do {
        got = ::pread(segment.file.get(), into.data(), want, static_cast<off_t>(offset));
      } while (got < 0 && errno == EINTR);
      return got;
    }
    offset -= segment.size;
  }
  return 0;
}

// The inner map is keyed by part number, which gives the ascending order. An unknown upload yields
// an empty list, not an error.
std::vector<StoredPart> ObjectStorage::stored_parts(const std::string& upload_id) {
  std::vector<StoredPart> list;
  std::lock_guard lock(mutex_);
  const auto upload = parts_.find(upload_id);
  if (upload == parts_.end()) return list;
  for (const auto& [number, blob] : upload->second) {
    list.push_back({number, blob.etag, core::crc32_base64(blob.crc32)});
  }
  return list;
}

core::Status ObjectStorage::complete(const CompletionRequest& request) {
  return request.single_put ? check_object(request) : publish_parts(request);
}

core::Status ObjectStorage::check_object(const CompletionRequest& request) {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(request.object_key);
  if (it == objects_.end()) {
    return refusal(400, "OBJECT_NOT_FOUND", "storage holds no object for this upload");
  }
  return check_joined(request, it->second.size, it->second.crc32);
}

// All checks run before the index changes and under one lock, so a refusal leaves the parts in
// place for another try, and no part can be replaced between its check and its use. With parts 1,
// 2 and 3 stored and 1 and 3 listed, the object gets the files of 1 and 3, and the file of 2 is
// removed.
core::Status ObjectStorage::publish_parts(const CompletionRequest& request) {
  StoredObject object;
  std::set<std::uint32_t> listed_numbers;
  std::vector<fs::path> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto upload = parts_.find(request.upload_id);
    for (const StoredPart& listed : request.parts) {
      listed_numbers.insert(listed.part_number);
      const Blob* blob = nullptr;
      if (upload != parts_.end()) {
        const auto part = upload->second.find(listed.part_number);
        if (part != upload->second.end()) blob = &part->second;
      }
      if (blob == nullptr) return invalid_part(listed.part_number, "is not in storage");
      if (unquoted(blob->etag) != unquoted(listed.etag)) {
        return invalid_part(listed.part_number, "has another ETag in storage");
      }
      if (!listed.checksum_crc32.empty()) {
        const auto listed_crc = core::decode_crc32_text(listed.checksum_crc32);
        if (!listed_crc || *listed_crc != blob->crc32) {
          return invalid_part(listed.part_number, "has another CRC-32 in storage");
        }
      }
      object.files.push_back(blob->file);
      // Derives the CRC-32 of the joined bytes from the parts' own values without reading a file.
      // The result depends on order and on the appended part's length, so this has to follow the
      // same order as object.files.
      object.crc32 = core::crc32_combine(object.crc32, blob->crc32, blob->size);
      object.size += blob->size;
    }
    PELMAR_CHECK(check_joined(request, object.size, object.crc32));
    // The suffix is the number of joined files, as in S3 multipart ETags: two listed parts give an
    // ETag ending in -2.
    object.etag =
        "\"" + random_token("", 16) + "-" + std::to_string(object.files.size()) + "\"";

    // The listed part files now belong to the object; the upload's other parts go.
    if (upload != parts_.end()) {
      for (const auto& [number, part] : upload->second) {
        if (!listed_numbers.contains(number)) dropped.push_back(part.file);
      }
      parts_.erase(upload);
    }
    const std::vector<fs::path> replaced =
        std::exchange(objects_[request.object_key], std::move(object)).files;
    dropped.insert(dropped.end(), replaced.begin(), replaced.end());
  }
  for (const fs::path& file : dropped) remove_file(file);
  return core::ok_status();
}

// An unknown upload is no error, so a repeated call does nothing. Completion has already erased
// its upload's entry, so a later discard cannot touch the published object's files.
void ObjectStorage::discard(const std::string& upload_id) {
  std::map<std::uint32_t, Blob> dropped;
  {
    std::lock_guard lock(mutex_);
    const auto upload = parts_.find(upload_id);
    if (upload == parts_.end()) return;
    dropped = std::move(upload->second);
    parts_.erase(upload);
  }
  for (const auto& [number, blob] : dropped) remove_file(blob.file);
}

}  // namespace pelmar::devservice
