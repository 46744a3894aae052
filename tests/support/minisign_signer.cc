/*
 * Makes signatures by running the minisign program on files in a temporary directory. The
 * constructor creates the key pair that sign() then uses, and both go through run_program(), which
 * starts a program and waits for its end. A program that fails is recorded as a test failure, and
 * the caller carries on.
 */
#include "support/minisign_signer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base64.h"

extern char** environ;

namespace pelmar::core::testing {

int run_program(const std::vector<std::string>& args) {
  // posix_spawnp() wants pointers to writable characters, so argv points into this copy, which
  // must outlive the call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Nothing was started, so there is no child to wait for.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MinisignSigner::MinisignSigner() {
  const std::string pub = (dir_ / "key.pub").string();
  EXPECT_EQ(run_program({"minisign", "-G", "-W", "-p", pub, "-s", (dir_ / "key.sec").string()}), 0)
      << "minisign -G failed";
  public_key_ = base64_encode(read_file(pub));
}

std::string MinisignSigner::sign(std::string_view bytes, std::string_view trusted_comment) const {
  // The file names are the same for each call, so calls on one signer must not overlap.
  const std::string data = (dir_ / "data").string();
  const std::string sig = (dir_ / "data.minisig").string();
  put_file(data, bytes, 0600);
  EXPECT_EQ(run_program({"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", data, "-x", sig,
                         "-t", std::string(trusted_comment)}),
            0)
      << "minisign -S failed";
  return base64_encode(read_file(sig));
}

}  // namespace pelmar::core::testing
