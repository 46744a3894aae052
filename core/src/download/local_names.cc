/*
 * Turns the names in a manifest into file keys, local paths and free names on disk, and finds
 * recorded files again. A sender's path is split and cleaned piece by piece in
 * local_download_path; prepare_download_target then checks the result, opens its folders one below
 * the other and picks a free name. published_relative_path produces the text kept for a published
 * file, and the recorded_ functions follow such text back from the destination. Choosing a name
 * creates nothing, so another process can still take it before the file is put there.
 */
#include "download/local_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <vector>

#include "base/crc32.h"
#include "base/pinned_dir.h"
#include "base/text.h"
#include "base/uuid.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxKeptChars = 64;
// A longer tail after the last "." is not an extension worth keeping whole.
constexpr std::size_t kMaxKeptExtensionBytes = 32;
constexpr int kMaxNumberedNames = 999;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The name's key characters, at most kMaxKeptChars of them. Every kept character is
// ASCII, so counting bytes counts characters.
std::string key_chars(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (kept.size() == kMaxKeptChars) break;
    if (is_key_char(c)) kept.push_back(c);
  }
  return kept;
}

// Slashes are absent here because the path is already split at them. Bytes of multi-byte UTF-8
// characters are 0x80 or above and pass unchanged.
bool is_replaced_char(unsigned char c) {
  return c < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '|';
}

void strip_trailing_dots_and_blanks(std::string& piece) {
  while (!piece.empty() && (piece.back() == '.' || piece.back() == ' ')) piece.pop_back();
}

// How many of the first `max` bytes of `text` hold whole characters.
std::size_t char_boundary_at_most(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For "aé" (3 bytes) and a maximum of 2, the cut moves back to 1 and keeps "a".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

void shorten(std::string& piece) {
  if (piece.size() <= kMaxLocalNameBytes) return;
  const std::size_t dot = piece.rfind('.');
  std::string extension;
  // A dot in first place starts a hidden name, not an extension. The length compared includes the
  // dot itself.
  if (dot != std::string::npos && dot > 0 && piece.size() - dot <= kMaxKeptExtensionBytes) {
    extension = piece.substr(dot);
    piece.resize(dot);
  }
  // Only the stem is cut, by enough to leave room for the extension that is put back after it.
  piece.resize(char_boundary_at_most(piece, kMaxLocalNameBytes - extension.size()));
  piece += extension;
  // Without an extension to put back, the cut can leave a dot or blank at the end.
  strip_trailing_dots_and_blanks(piece);
}

bool has_reserved_device_base(std::string_view piece) {
  // Windows reserves these names whatever their case or extension, so only the part before the
  // first dot counts: "CON.txt" gives "con". "com1" matches below, while "com0" and "com10" do
  // not.
  const std::string base = ascii_lower(piece.substr(0, piece.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (std::string_view name : kPlain) {
    if (base == name) return true;
  }
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
         base[3] >= '1' && base[3] <= '9';
}

// One piece of the sender's path as a safe local name, or empty when it must be dropped.
std::string safe_piece(std::string_view raw) {
  const std::string_view trimmed = trim_unicode_whitespace(raw);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return {};
  std::string piece(trimmed);
  for (char& c : piece) {
    if (is_replaced_char(static_cast<unsigned char>(c))) c = '_';
  }
  // A piece of dots alone, such as "...", becomes empty here and is dropped by the caller.
  strip_trailing_dots_and_blanks(piece);
  shorten(piece);
  // Checked after the stripping, which can uncover a device name: "con ." has the base "con " at
  // first, but is "con" by now and becomes "_con".
  if (!piece.empty() && has_reserved_device_base(piece)) piece.insert(0, "_");
  return piece;
}

bool is_ordinary_name(const fs::path& piece) {
  return !piece.empty() && piece != "." && piece != ".." && piece != "/";
}

// The components of a path without the empty piece that a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& piece : path) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// Component-wise: `path` is `root` or lies under it.
bool lies_within(const fs::path& root, const fs::path& path) {
  // Whole components are compared, so "/data/dl2" does not lie under "/data/dl". The comparison is
  // on text alone and resolves neither links nor "..".
  const std::vector<fs::path> root_pieces = components(root);
  const std::vector<fs::path> pieces = components(path);
  if (pieces.size() < root_pieces.size()) return false;
  for (std::size_t i = 0; i < root_pieces.size(); ++i) {
    if (root_pieces[i] != pieces[i]) return false;
  }
  return true;
}

std::string display_name(const fs::path& path) { return utf8_lossy(path.native()); }

CoreError unsafe_folder(const fs::path& folder) {
  return CoreError::other("download folder component is not a safe directory: " +
                          display_name(folder));
}

// Whether `name` is free in `folder`: a name that exists, and any failure to look at it
// other than a missing name, count as taken.
bool is_free_entry(const PinnedDir& folder, const std::string& name) {
  Result<std::optional<struct stat>> entry = folder.stat_entry(name);
  return entry && !*entry;
}

}  // namespace

std::string download_file_key(const ManifestFile& file) {
  // An id without a single key character is treated like a missing one and gets the legacy key.
  if (file.file_id) {
    std::string key = key_chars(*file.file_id);
    if (!key.empty()) return key;
  }
  std::string identity = file.relative_path.value_or("");
  // The zero byte marks where a field ends, so path "a" with name "bc" and path "ab" with name "c"
  // give different input to the checksum.
  identity.push_back('\0');
  identity += file.file_name;
  identity.push_back('\0');
  identity += std::to_string(file.size_bytes);
  return "legacy-" + crc32_hex(crc32_of(identity));
}

std::string safe_name_with_crc(std::string_view name) {
  std::string kept = key_chars(name);
  if (kept.empty()) kept = "download";
  // The checksum covers the whole name, not just the kept characters, to tell apart names such as
  // "a b" and "ab" that both keep "ab".
  return kept + "-" + crc32_hex(crc32_of(name));
}

fs::path local_download_path(const ManifestFile& file) {
  std::string_view source = file.file_name;
  if (file.relative_path) {
    // A relative path of nothing but whitespace falls back to the file name.
    const std::string_view trimmed = trim_unicode_whitespace(*file.relative_path);
    if (!trimmed.empty()) source = trimmed;
  }
  fs::path out;
  std::size_t start = 0;
  // Both slash kinds separate pieces, and empty or dropped pieces add nothing: "/../x\y" gives
  // "x/y". No piece holds a slash, so the result stays relative.
  while (start <= source.size()) {
    const std::size_t end = source.find_first_of("/\\", start);
    const std::size_t stop = end == std::string_view::npos ? source.size() : end;
    const std::string piece = safe_piece(source.substr(start, stop - start));
    if (!piece.empty()) out /= piece;
    // After the last piece this is source.size() + 1, which ends the loop.
    start = stop + 1;
  }
  return out.empty() ? fs::path("download.bin") : out;
}

std::string unique_download_name(const PinnedDir& folder, const std::string& name,
                                 const std::function<bool(const std::string&)>& reserved) {
  const auto is_free = [&](const std::string& candidate) {
    // Reserved names are asked about first; they may belong to files that are not on disk under
    // that name yet.
    return !(reserved && reserved(candidate)) && is_free_entry(folder, candidate);
  };
  if (is_free(name)) return name;

  std::string stem = name;
  std::string extension;
  if (!is_ordinary_name(fs::path(name))) {
    // A name such as ".." cannot serve as a stem, so its numbered form is "download (1)".
    stem = "download";
  } else if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    // Only the last extension moves behind the number: "a.tar.gz" becomes "a.tar (1).gz", while
    // ".profile" stays whole as the stem.
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const auto numbered = [&](std::string_view n) {
    return stem + " (" + std::string(n) + ")" + extension;
  };
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    std::string candidate = numbered(std::to_string(n));
    if (is_free(candidate)) return candidate;
  }
  // This name is not looked up, so its uniqueness rests on the UUID. It is also where the search
  // ends when the folder cannot be examined, as every candidate then counts as taken.
  return numbered(new_uuid_v4());
}

Result<DownloadTarget> prepare_download_target(const PinnedDir& destination,
                                               const fs::path& local_path) {
  const std::vector<fs::path> pieces = components(local_path);
  if (pieces.empty()) return CoreError::other("download path does not contain a file name");
  // All pieces are checked before the first folder is made, so a refused path leaves no folders
  // behind.
  for (const fs::path& piece : pieces) {
    if (!is_ordinary_name(piece)) {
      return CoreError::other("download path contains an unsafe component");
    }
  }

  // Each folder is made and opened relative to the one above it, never through a link,
  // so a folder swapped for a link meanwhile cannot lead outside the destination.
  PinnedDir folder = PELMAR_TRY(destination.share());
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::optional<PinnedDir> child = PELMAR_TRY(folder.make_child(pieces[i].native()));
    // An empty result means the entry cannot be used as a folder; other failures have already
    // returned through PELMAR_TRY.
    if (!child) return unsafe_folder(folder.path() / pieces[i]);
    folder = std::move(*child);
  }
  std::string name = unique_download_name(folder, pieces.back().native());
  return DownloadTarget{.folder = std::move(folder), .name = std::move(name)};
}

Result<std::string> published_relative_path(const fs::path& destination,
                                            const fs::path& published) {
  const std::vector<fs::path> root = components(destination);
  const std::vector<fs::path> pieces = components(published);
  // Equal lengths mean the published path is the destination itself, which leaves no file name to
  // record.
  if (!lies_within(destination, published) || pieces.size() == root.size()) {
    return CoreError::other("download destination escaped selected folder");
  }
  std::string relative;
  // With destination "/d", the path "/d/a/b.bin" gives "a/b.bin".
  for (std::size_t i = root.size(); i < pieces.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += pieces[i].native();
  }
  return utf8_lossy(relative);
}

Result<std::optional<PinnedDir>> recorded_download_folder(const PinnedDir& destination,
                                                          std::string_view relative_path) {
  const fs::path relative(relative_path);
  // The emptiness test must come first, because an empty path has no first component to
  // dereference.
  if (relative_path.empty() || relative.has_root_path() || *relative.begin() == ".") {
    return std::optional<PinnedDir>();
  }
  const std::vector<fs::path> pieces = components(relative);
  if (pieces.empty() || pieces.back() == "..") return std::optional<PinnedDir>();
  PinnedDir folder = PELMAR_TRY(destination.share());
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    // Going up could leave the destination, so a recorded path with ".." counts as having no
    // folder.
    if (pieces[i] == "..") return std::optional<PinnedDir>();
    std::optional<PinnedDir> child = PELMAR_TRY(folder.open_child(pieces[i].native()));
    // A child that is not there yields an empty optional, not an error, so callers can tell
    // absence from failure.
    if (!child) return child;
    folder = std::move(*child);
  }
  return std::optional<PinnedDir>(std::move(folder));
}

Result<std::optional<UniqueFd>> recorded_download_file(const PinnedDir& destination,
                                                       std::string_view relative_path,
                                                       std::uint64_t size) {
  const std::optional<PinnedDir> folder =
      PELMAR_TRY(recorded_download_folder(destination, relative_path));
  // A folder was returned, so the path has at least one component and back() below is valid.
  if (!folder) return std::optional<UniqueFd>();
  // O_NONBLOCK: a FIFO under the recorded name never blocks the open.
  UniqueFd file =
      folder->open_file(components(fs::path(relative_path)).back().native(), O_RDONLY | O_NONBLOCK);
  if (!file.valid()) return std::optional<UniqueFd>();
  struct stat st {};
  // The open descriptor is examined, not the name, so the checks hold for the very file handed
  // back. A file recorded with 1,000 bytes that now has 400 counts as absent.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size) {
    return std::optional<UniqueFd>();
  }
  return std::optional<UniqueFd>(std::move(file));
}

}  // namespace pelmar::core
