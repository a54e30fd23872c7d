// Hash View's pipeline on one file: the reader and the three digest threads
// at once, as the window runs them. Prints the digests and the seconds.
// Usage: bench_hashview FILE
#include <chrono>
#include <cstdio>
#include <string>

#include "tools/model/HashView.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_hashview FILE\n");
    return 2;
  }
  std::string path = argv[1];
  for (char& c : path)
    if (c == '/') c = '\\';
  auto file = std::make_unique<vk::HashViewFileSource>();
  uint32_t error = 0;
  if (!file->Open(path, error)) {
    std::fprintf(stderr, "cannot open %s (%u)\n", argv[1], error);
    return 1;
  }
  const int64_t size = file->Size();
  const auto t0 = std::chrono::steady_clock::now();
  auto run = vk::HashViewRun::Start(std::move(file), size, {});
  run->Join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (run->Outcome() != vk::HashViewOutcome::Done) return 1;
  std::printf("%s %s %s %.3f\n", run->Result(vk::kHashCrc32).c_str(), run->Result(vk::kHashMd5).c_str(),
              run->Result(vk::kHashSha1).c_str(), s);
  return 0;
}
