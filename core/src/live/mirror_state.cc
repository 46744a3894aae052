#include "live/mirror_state.h"

#include <algorithm>

#include "base/fs.h"
#include "base/sha256.h"

namespace pelmar::core {
namespace {

// The checkpoint text is built straight from the record: a JSON value tree of a few
// hundred thousand packages would take several times the memory of the text itself.
// Every byte comes out as the generic pretty writer would put it.
class CheckpointText {
 public:
  explicit CheckpointText(std::string& out) : out_(out) {}

  void string(std::string_view text) {
    // Plain printable ASCII needs no escape; anything else (quotes, backslashes,
    // control characters, UTF-8 that may be invalid) takes the generic writer's path.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
      out_ += write_json(Json(std::string(text)), JsonStyle::Compact);
      return;
    }
    out_ += '"';
    out_ += text;
    out_ += '"';
  }
  // A member's start: "{indent}"key": ".
  void key(int depth, std::string_view name) {
    indent(depth);
    string(name);
    out_ += ": ";
  }
  // Ends a member or an element: "," unless it was the last of its container.
  void next(bool last) { out_ += last ? "\n" : ",\n"; }
  void indent(int depth) { out_.append(static_cast<std::size_t>(depth) * 2, ' '); }

  template <class Range>
  void strings(int depth, const Range& items) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[\n";
    std::size_t left = items.size();
    for (const std::string& item : items) {
      indent(depth + 1);
      string(item);
      next(--left == 0);
    }
    indent(depth);
    out_ += ']';
  }

  void receipt(int depth, const PackageReceipt& receipt) {
    out_ += "{\n";
    key(depth + 1, "folder");
    string(receipt.folder);
    next(false);
    key(depth + 1, "received");
    strings(depth + 1, receipt.received);
    next(false);
    key(depth + 1, "active");
    if (receipt.active) {
      out_ += "{\n";
      key(depth + 2, "download_id");
      string(receipt.active->download_id);
      next(false);
      key(depth + 2, "file_ids");
      strings(depth + 2, receipt.active->file_ids);
      next(true);
      indent(depth + 1);
      out_ += '}';
    } else {
      out_ += "null";
    }
    next(false);
    key(depth + 1, "closed");
    out_ += receipt.closed ? "true" : "false";
    next(true);
    indent(depth);
    out_ += '}';
  }

 private:
  std::string& out_;
};

// At least the text's length when no string in it needs an escape, so that it is built
// in one allocation: growing it by doubling would leave holes of a few MiB in the heap
// at every write, which later writes, each larger, could not use.
std::size_t text_size_bound(const MirrorState& state) {
  constexpr std::size_t kPerText = 16;  // quotes, indent, separator, line end
  constexpr std::size_t kPerRecord = 128;
  const auto texts = [](const auto& items) {
    std::size_t size = 0;
    for (const std::string& item : items) size += item.size() + kPerText;
    return size;
  };
  std::size_t size =
      kPerRecord + state.origin.size() + state.user_id.size() + state.destination.size();
  for (const auto& [id, receipt] : state.packages) {
    size += kPerRecord + id.size() + receipt.folder.size() + texts(receipt.received);
    if (receipt.active) {
      size += kPerRecord + receipt.active->download_id.size() + texts(receipt.active->file_ids);
    }
  }
  return size;
}

}  // namespace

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
  std::string out;
  out.reserve(text_size_bound(state));
  CheckpointText text(out);
  out += "{\n";
  text.key(1, "origin");
  text.string(state.origin);
  text.next(false);
  text.key(1, "user_id");
  text.string(state.user_id);
  text.next(false);
  text.key(1, "destination");
  text.string(state.destination);
  text.next(false);
  text.key(1, "packages");
  if (state.packages.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    std::size_t left = state.packages.size();
    for (const auto& [id, receipt] : state.packages) {
      text.key(2, id);
      text.receipt(2, receipt);
      text.next(--left == 0);
    }
    text.indent(1);
    out += '}';
  }
  text.next(true);
  out += '}';
  return out;
}

Status persist_mirror_state(const std::filesystem::path& path, const MirrorState& state) {
  return write_file_atomically(path, write_mirror_state(state), "persist live transfer state");
}

Result<MirrorState> parse_mirror_state(std::string_view bytes) {
  return read_record<MirrorState>(bytes);
}

}  // namespace pelmar::core
