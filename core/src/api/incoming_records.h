#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelmar::core {

// The signed-in account's incoming packages: transfers being sent to the account that
// may still grow. Read from the service's answers and written back to the page
// unchanged, every member present and an absent value as null.

// One file of an incoming package. No aliases here: "id", "size" and "fileName" are
// keys of other records and are skipped.
struct LiveFile {
  std::string file_id;
  std::string name;
  std::uint64_t size_bytes = 0;
  // As the service wrote it; a number is refused, never re-formatted.
  std::string crc32;

  friend bool operator==(const LiveFile&, const LiveFile&) = default;
};

constexpr auto json_schema(JsonTag<LiveFile>) {
  return json_record("struct LiveFile", json_required("fileId", &LiveFile::file_id),
                     json_required("name", &LiveFile::name),
                     json_required<LenientU64>("sizeBytes", &LiveFile::size_bytes),
                     json_required("crc32", &LiveFile::crc32));
}

struct LivePackage {
  std::string id;
  std::optional<std::string> title;
  std::string status;
  std::string folder_name;
  bool closed = false;
  std::vector<LiveFile> files;

  friend bool operator==(const LivePackage&, const LivePackage&) = default;
};

constexpr auto json_schema(JsonTag<LivePackage>) {
  return json_record("struct LivePackage", json_required("id", &LivePackage::id),
                     json_optional("title", &LivePackage::title, JsonAbsent::Null),
                     json_required("status", &LivePackage::status),
                     json_required("folderName", &LivePackage::folder_name),
                     json_defaulted("closed", &LivePackage::closed),
                     json_defaulted("files", &LivePackage::files));
}

struct IncomingPage {
  std::vector<LivePackage> packages;
  std::optional<std::string> next_cursor;

  friend bool operator==(const IncomingPage&, const IncomingPage&) = default;
};

constexpr auto json_schema(JsonTag<IncomingPage>) {
  return json_record("struct IncomingPage", json_required("packages", &IncomingPage::packages),
                     json_optional("nextCursor", &IncomingPage::next_cursor, JsonAbsent::Null));
}

}  // namespace pelmar::core
