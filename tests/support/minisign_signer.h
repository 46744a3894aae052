#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace pelmar::core::testing {

// A fresh minisign key pair without a password, made by the minisign program, that
// signs test downloads the way the release process signs updates.
class MinisignSigner {
 public:
  MinisignSigner();

  // Base64 of the public-key file, as the program is configured with it.
  const std::string& public_key() const { return public_key_; }
  // Base64 of the signature file over `bytes` (the prehashed form minisign makes).
  std::string sign(std::string_view bytes, std::string_view trusted_comment = "test release") const;

 private:
  TempDir dir_;
  std::string public_key_;
};

// Runs a program (looked up in PATH) with its standard input on /dev/null and answers
// its exit status, -1 when it did not exit normally.
int run_program(const std::vector<std::string>& args);

}  // namespace pelmar::core::testing
