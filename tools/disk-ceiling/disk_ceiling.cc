// Measures what the disk under a folder can make durable, so that the benchmarks print
// every figure beside the machine's own limit measured in the same run:
//   - the durable write rate: 1 GiB written into one file and fdatasync'd;
//   - the durable small-file rate: 16 writers, each writing 64 KiB files that are
//     fsync'd and then renamed onto their final names;
//   - the sync rate: one writer appending 4 KiB and fdatasync'ing, again and again.
// Prints one line: bytes per second, files per second, syncs per second.
//
//   disk-ceiling FOLDER [LARGE_BYTES] [SMALL_FILES]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmallFileBytes = 64 * 1024;
constexpr int kSmallWriters = 16;
constexpr int kSyncs = 500;
constexpr std::size_t kSyncBytes = 4096;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "disk-ceiling: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes that no file system compresses away.
std::vector<char> noise(std::size_t size) {
  std::vector<char> bytes(size);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

void write_all(int fd, const char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail(what);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

double durable_write_rate(const fs::path& folder, std::uint64_t total) {
  const std::vector<char> block = noise(1 << 20);
  const fs::path path = folder / "large.bin";
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + path.string());
  for (std::uint64_t done = 0; done < total; done += block.size()) {
    write_all(fd, block.data(), std::min<std::uint64_t>(block.size(), total - done), "write");
  }
  if (::fdatasync(fd) != 0) fail("fdatasync");
  ::close(fd);
  const double rate = static_cast<double>(total) / seconds_since(start);
  fs::remove(path);
  return rate;
}

double small_file_rate(const fs::path& folder, int files) {
  const std::vector<char> content = noise(kSmallFileBytes);
  std::atomic<int> next{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kSmallWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = next++; i < files; i = next++) {
          const fs::path partial = folder / (".part-" + std::to_string(i));
          const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          if (fd < 0) fail("open " + partial.string());
          write_all(fd, content.data(), content.size(), "write");
          if (::fsync(fd) != 0) fail("fsync");
          ::close(fd);
          const fs::path final_path = folder / ("f" + std::to_string(i));
          if (::rename(partial.c_str(), final_path.c_str()) != 0) fail("rename");
        }
      });
    }
  }
  const double rate = files / seconds_since(start);
  for (int i = 0; i < files; ++i) fs::remove(folder / ("f" + std::to_string(i)));
  return rate;
}

double sync_rate(const fs::path& folder) {
  const std::vector<char> block = noise(kSyncBytes);
  const fs::path path = folder / "syncs.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + path.string());
  const auto start = Clock::now();
  for (int i = 0; i < kSyncs; ++i) {
    write_all(fd, block.data(), block.size(), "write");
    if (::fdatasync(fd) != 0) fail("fdatasync");
  }
  const double rate = kSyncs / seconds_since(start);
  ::close(fd);
  fs::remove(path);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: disk-ceiling FOLDER [LARGE_BYTES] [SMALL_FILES]\n");
    return 2;
  }
  const fs::path folder = fs::path(argv[1]) / ".disk-ceiling";
  const std::uint64_t large = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1ULL << 30;
  const int small = argc > 3 ? std::atoi(argv[3]) : 2000;
  fs::create_directories(folder);
  const double write_rate = durable_write_rate(folder, large);
  const double files_rate = small_file_rate(folder, small);
  const double syncs = sync_rate(folder);
  fs::remove_all(folder);
  std::printf("%.0f %.1f %.1f\n", write_rate, files_rate, syncs);
  return 0;
}
