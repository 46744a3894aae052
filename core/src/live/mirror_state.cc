#include "live/mirror_state.h"

#include "base/fs.h"
#include "base/sha256.h"

namespace pelmar::core {

std::string mirror_checkpoint_digest(std::string_view origin, std::string_view user_id,
                                     std::string_view destination) {
  Sha256 hasher;
  hasher.update(origin);
  hasher.update("\n");
  hasher.update(user_id);
  hasher.update("\n");
  hasher.update(destination);
  return hasher.hex_digest();
}

std::string write_mirror_state(const MirrorState& state) {
  return write_record(state, JsonStyle::Pretty);
}

Status persist_mirror_state(const std::filesystem::path& path, const MirrorState& state) {
  return write_file_atomically(path, write_mirror_state(state), "persist live transfer state");
}

Result<MirrorState> parse_mirror_state(std::string_view bytes) {
  return read_record<MirrorState>(bytes);
}

}  // namespace pelmar::core
