// Names a sender chooses, given as one manifest file record: the local path stays under
// the destination (relative, no empty, "." or ".." piece, no separator inside a piece),
// each piece is a name Linux and other systems take, and the derived keys keep to
// their alphabets.
#include <algorithm>

#include "api/download_records.h"
#include "download/local_names.h"
#include "fuzz_check.h"

namespace {

using namespace pelmar;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void check_piece(const std::string& piece) {
  PELMAR_FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..");
  PELMAR_FUZZ_CHECK(piece.size() <= core::kMaxLocalNameBytes);
  PELMAR_FUZZ_CHECK(piece.find_first_of("/\\\"*:<>?|") == std::string::npos);
  // DEL is a name character on every system the sender may use; the C0 controls are not.
  PELMAR_FUZZ_CHECK(std::none_of(piece.begin(), piece.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
  PELMAR_FUZZ_CHECK(piece.back() != '.' && piece.back() != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::Result<core::ManifestFile> file =
      core::read_record<core::ManifestFile>(fuzz::text_of(data, size));
  if (!file) return 0;

  const std::filesystem::path local = core::local_download_path(*file);
  PELMAR_FUZZ_CHECK(local.is_relative() && !local.empty());
  PELMAR_FUZZ_CHECK(!local.has_root_name() && !local.has_root_directory());
  for (const std::filesystem::path& piece : local) check_piece(piece.string());

  const std::string key = core::download_file_key(*file);
  PELMAR_FUZZ_CHECK(!key.empty() && key.size() <= 64);
  PELMAR_FUZZ_CHECK(std::all_of(key.begin(), key.end(), is_key_char));
  if (key.starts_with("legacy-")) PELMAR_FUZZ_CHECK(is_lower_hex(key.substr(7)));

  const std::string safe = core::safe_name_with_crc(file->file_name);
  PELMAR_FUZZ_CHECK(safe.size() >= 10 && safe.size() <= 64 + 9);
  PELMAR_FUZZ_CHECK(std::all_of(safe.begin(), safe.end(), is_key_char));
  PELMAR_FUZZ_CHECK(safe[safe.size() - 9] == '-' && is_lower_hex(safe.substr(safe.size() - 8)));
  return 0;
}
