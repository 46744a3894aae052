// Measures what the disk under a folder can make durable, so that the benchmarks print
// every figure beside the machine's own limit measured in the same run:
//   - the durable write rate: 1 GiB written into one file and fdatasync'd;
//   - the durable small-file rate: 16 writers, each writing 64 KiB files that are
//     fsync'd and then renamed onto their final names;
//   - the sync rate: one writer appending 4 KiB and fdatasync'ing, again and again;
//   - the small-file rate of a resumable download: the same 16 writers, each file also
//     keeping a resume record beside it, as every received file must (the record
//     replaced whole and synced, folder included, before the content and again after
//     it, and removed once the file has its name). No receiver of 64 KiB files in one
//     chunk can beat this rate on this disk, nor spend less CPU a file than these steps
//     cost the kernel here.
// Prints one line: bytes per second, files per second, syncs per second, resumable
// files per second, CPU milliseconds a resumable file.
//
//   disk-ceiling FOLDER [LARGE_BYTES] [SMALL_FILES]
#include <fcntl.h>
#include <sys/resource.h>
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

// User and system CPU seconds of the whole process so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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

void sync_fd(int fd, const char* what) {
  if (::fsync(fd) != 0) fail(what);
}

// Replaces `name` in the folder `dir` whole and durably: a synced temporary renamed
// over it, then the folder synced.
void replace_durably(int dir, const std::string& name, const std::string& text) {
  const std::string temp = "." + name + ".tmp";
  const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + temp);
  write_all(fd, text.data(), text.size(), "write");
  if (::fdatasync(fd) != 0) fail("fdatasync");
  ::close(fd);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) fail("rename");
  sync_fd(dir, "fsync folder");
}

// Files per second of 16 writers making `files` files of 64 KiB in a new folder
// `folder`, each file made by `make_file`(folder descriptor, index, content). The files
// stay until the end: without a journal, ext4 scans past the inodes freed in the last 30
// seconds whenever it makes a file, so removing them now would slow the next rate down.
template <typename MakeFile>
double small_file_rate(const fs::path& folder, int files, MakeFile make_file) {
  const std::vector<char> content = noise(kSmallFileBytes);
  fs::create_directory(folder);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("open " + folder.string());
  std::atomic<int> next{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kSmallWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = next++; i < files; i = next++) make_file(dir, i, content);
      });
    }
  }
  const double rate = files / seconds_since(start);
  ::close(dir);
  return rate;
}

// A file written, fsync'd and renamed onto its final name.
void plain_file(int dir, int i, const std::vector<char>& content) {
  const std::string partial = ".part-" + std::to_string(i);
  const int fd = ::openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + partial);
  write_all(fd, content.data(), content.size(), "write");
  sync_fd(fd, "fsync");
  ::close(fd);
  const std::string final_name = "f" + std::to_string(i);
  if (::renameat(dir, partial.c_str(), dir, final_name.c_str()) != 0) fail("rename");
}

// The same file with its resume record: the record written before the content (no
// chunk done) and after it (one chunk done), then removed once the file is named.
void resumable_file(int dir, int i, const std::vector<char>& content) {
  const std::string partial = ".part-" + std::to_string(i);
  const std::string record = partial + ".resume.json";
  const int fd = ::openat(dir, partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + partial);
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) fail("ftruncate");
  replace_durably(dir, record, R"({"version":2,"completed":[]})");
  if (::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    fail("pwrite");
  }
  replace_durably(dir, record, R"({"version":2,"completed":[{"index":0}]})");
  sync_fd(fd, "fsync");
  ::close(fd);
  const std::string final_name = "f" + std::to_string(i);
  if (::renameat2(dir, partial.c_str(), dir, final_name.c_str(), RENAME_NOREPLACE) != 0) {
    fail("rename");
  }
  if (::unlinkat(dir, record.c_str(), 0) != 0) fail("unlink");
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
  const double files_rate = small_file_rate(folder / "plain", small, plain_file);
  const double syncs = sync_rate(folder);
  const double cpu_before = cpu_seconds();
  const double resumable_rate = small_file_rate(folder / "resumable", small, resumable_file);
  const double resumable_cpu_ms = (cpu_seconds() - cpu_before) * 1000 / small;
  fs::remove_all(folder);
  std::printf("%.0f %.1f %.1f %.1f %.3f\n", write_rate, files_rate, syncs, resumable_rate,
              resumable_cpu_ms);
  return 0;
}
