/*
 * Tests two steps applied to a downloaded update: checking its minisign signature and unpacking
 * the one file from its archive. Both work on open file descriptors, so the helpers first write
 * the bytes to a temporary folder. Signatures come from freshly made keys and are then altered,
 * and archives are built by running tar, which the tests therefore need. Most refusals are matched
 * by the start of their text, since some messages go on with details.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/base64.h"
#include "base/unique_fd.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "update/minisign.h"
#include "update/update_archive.h"

namespace pelmar::update {
namespace {

using core::testing::MinisignSigner;
using core::testing::put_file;
using core::testing::read_file;
using core::testing::run_program;
using core::testing::TempDir;

// `bytes` in a file of `dir`, open for reading.
core::UniqueFd file_with(const TempDir& dir, std::string_view bytes) {
  put_file(dir / "data", bytes, 0600);
  // The returned object owns the descriptor, so callers keep it alive for as long as they use the
  // raw number from get().
  return core::UniqueFd(::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC));
}

core::Status verify_bytes(std::string_view key, std::string_view signature, std::string_view data) {
  TempDir dir;
  // The temporary from file_with lives until the end of this full expression, so the descriptor
  // stays open during the check. The folder is removed after that.
  return verify_minisign(key, signature, file_with(dir, data).get());
}

// What extract_single_file writes for the archive `bytes`, or its error.
core::Result<std::string> extracted(std::string_view bytes, std::uint64_t cap) {
  TempDir dir;
  const core::UniqueFd archive = file_with(dir, bytes);
  // O_EXCL makes sure the output starts as a new, empty file, so what is read back was written by
  // the extraction.
  core::UniqueFd out(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  PELMAR_CHECK(extract_single_file(archive.get(), out.get(), cap));
  return read_file(dir / "out");
}

// The signature file decoded, one line replaced, and encoded again.
std::string with_line(const std::string& signature_b64, std::size_t index,
                      const std::string& line) {
  std::string text = *core::base64_decode(signature_b64);
  std::size_t start = 0;
  // Each round moves `start` just past the next newline, so index 0 is the first line and index 2
  // the trusted comment. The line must exist: after a failed find, npos + 1 wraps to 0 and the
  // count starts again at the top.
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  const std::size_t end = text.find('\n', start);
  // The newline at `end` is left in place, so the other lines keep their positions.
  text.replace(start, end - start, line);
  return core::base64_encode(text);
}

TEST(MinisignTest, VerifiesWhatMinisignSigned) {
  const MinisignSigner signer;
  const MinisignSigner other;
  const std::string data = "new AppImage bytes";
  const std::string signature = signer.sign(data);
  EXPECT_TRUE(verify_bytes(signer.public_key(), signature, data));
  // Larger than one read of the verifier, and changed only past the first.
  const std::string large(200 * 1024, 'x');
  const std::string large_signature = signer.sign(large);
  EXPECT_TRUE(verify_bytes(signer.public_key(), large_signature, large));
  std::string large_changed = large;
  // Offset 153600 lies in the third 64 KiB block, which runs from 131072 to 196607. A verifier
  // that hashed just its first block would accept this data.
  large_changed[150 * 1024] = 'y';

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string data;
    std::string want;
  };
  // Replacing the trusted comment leaves the signature over the data intact. What fails is
  // minisign's second signature, which covers the first one together with that comment.
  const Case cases[] = {
      {"other data", signer.public_key(), signature, data + "!",
       "The signature verification failed"},
      {"changed after its first 64 KiB", signer.public_key(), large_signature, large_changed,
       "The signature verification failed"},
      {"another key", other.public_key(), signature, data,
       "The signature was created with a different key than the one provided"},
      {"trusted comment changed", signer.public_key(),
       with_line(signature, 2, "trusted comment: another release"), data,
       "The signature verification failed"},
      {"not Base64", signer.public_key(), "***", data, "failed to decode base64 signature: "},
      {"not a signature file", signer.public_key(), core::base64_encode("hello\n"), data,
       "Invalid encoding in minisign data"},
      {"signature line damaged", signer.public_key(), with_line(signature, 1, "RUS=="), data,
       "Invalid encoding in minisign data"},
      {"key not Base64", "%%", signature, data, "failed to decode base64 public key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Status got = verify_bytes(c.key, c.signature, c.data);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
  }
}

TEST(MinisignTest, RefusesTheLegacyForm) {
  const MinisignSigner signer;
  const std::string data = "legacy";
  // The algorithm tag "Ed" marks a signature over the raw data instead of its hash.
  std::string text = *core::base64_decode(signer.sign(data));
  const std::size_t line = text.find('\n') + 1;
  // The second line holds the signature record. Its length is the position of the next newline
  // minus the start of the line.
  std::string record = *core::base64_decode(text.substr(line, text.find('\n', line) - line));
  // The tag's second letter goes from 'D' to 'd' and the rest of the record stays as signed. The
  // expected text names the algorithm, so the tag has to be refused before a signature mismatch is
  // reported.
  record[1] = 'd';
  text.replace(line, text.find('\n', line) - line, core::base64_encode(record));
  const core::Status got = verify_bytes(signer.public_key(), core::base64_encode(text), data);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "This signature algorithm is not supported by this implementation");
}

// A tar.gz made by tar from the entries the setup put into `dir/content`.
std::string tar_gz(const TempDir& dir) {
  // The archive is written beside `content`, not inside it, so tar does not meet its own output
  // while packing.
  const std::string out = (dir / "archive.tar.gz").string();
  // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
  EXPECT_EQ(run_program({"tar", "-czf", out, "-C", (dir / "content").string(), "."}), 0);
  return read_file(out);
}

TEST(UpdateArchiveTest, YieldsTheOneFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "content/sub");
  put_file(dir / "content/sub/pelmar.AppImage", "ELF app", 0755);
  const std::string archive = tar_gz(dir);
  // Folds the result into one bool, so a failed read counts as "not gzip" too.
  const auto gzip = [&dir](std::string_view bytes) {
    const core::Result<bool> got = is_gzip(file_with(dir, bytes).get());
    return got && *got;
  };
  EXPECT_TRUE(gzip(archive));
  // The archive also holds entries for "." and "sub". Folders do not count towards the one file,
  // and the file may lie below the top level.
  auto got = extracted(archive, 1024);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "ELF app");
  // "ELF app" is 7 bytes long, so a cap of 3 must make the extraction fail rather than cut the
  // file short.
  EXPECT_FALSE(extracted(archive, 3));
  EXPECT_FALSE(gzip("ELF app"));
}

TEST(UpdateArchiveTest, RefusesAnythingButOneRegularFile) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the setups capture nothing; one that captures
    // would not convert.
    void (*setup)(const std::filesystem::path& content);
    std::string want;
  };
  const Case cases[] = {
      {"two files",
       [](const std::filesystem::path& c) {
         put_file(c / "a.AppImage", "a", 0755);
         put_file(c / "b.AppImage", "b", 0755);
       },
       "update archive holds more than one file"},
      {"a symbolic link",
       [](const std::filesystem::path& c) {
         put_file(c / "a.AppImage", "a", 0755);
         std::filesystem::create_symlink("/etc/passwd", c / "link");
       },
       "update archive holds an entry that is not a regular file"},
      {"a hard link",
       [](const std::filesystem::path& c) {
         put_file(c / "a.AppImage", "a", 0755);
         // tar stores the first of the two names it meets as a regular file and the other as a
         // hard link entry, so the outcome does not depend on the order in which it reads the
         // folder.
         std::filesystem::create_hard_link(c / "a.AppImage", c / "b.AppImage");
       },
       "update archive holds an entry that is not a regular file"},
      {"only a folder",
       [](const std::filesystem::path& c) { std::filesystem::create_directory(c / "d"); },
       "binary for the current target not found in the archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir / "content");
    c.setup(dir / "content");
    // The cap is far above these one-byte files, so size cannot be the reason for the refusal.
    auto got = extracted(tar_gz(dir), 1024);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
  }
}

TEST(UpdateArchiveTest, RefusesParentSteps) {
  TempDir dir;
  // The folder x has to exist for tar to resolve x/../evil. That path ends inside `content`, so
  // the name is refused for its ".." step even though it would not leave the root.
  std::filesystem::create_directories(dir / "content/x");
  put_file(dir / "content/evil", "e", 0755);
  const std::string out = (dir / "a.tar.gz").string();
  // tar keeps "x/../evil" as written with -P.
  ASSERT_EQ(run_program({"tar", "-czPf", out, "-C", (dir / "content").string(), "x/../evil"}), 0);
  auto got = extracted(read_file(out), 1024);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("update archive holds an unsafe name"))
      << got.error().text();
}

}  // namespace
}  // namespace pelmar::update
