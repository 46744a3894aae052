// pelmar-dev: a command-line driver over the transfer core, for end-to-end tests,
// benchmarks and demos. It grows with the core; today it only reports its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0)) {
    std::printf("pelmar-dev %s\n", PELMAR_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: pelmar-dev --version\n");
  return argc == 1 ? 0 : 2;
}
