// The copy engine against cp -r on one disk, whole processes on both sides (bench/peer.h):
//   a tree of 20,000 small files in 200 folders   (cp -r tree dest/)
//   one large file (MQ_FILEOPS_BENCH_MB, default 2048 MB)   (cp big dest/)
// Ours is kxFoCopy through the bridge harness. The fixtures are made once in $MQ_BENCH_DIR (default
// /tmp/mq-fileops-bench); --runs N the runs (default 3).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/proc.h"
#include "bench/peer.h"

namespace {

using namespace mq;

bool makeFixtures(const std::string& dir, size_t mb) {
  std::string tree = dir + "/tree";
  if (!pathExists(tree + "/d199/f099.txt")) {
    std::mt19937_64 rng(7);
    for (int d = 0; d < 200; ++d)
      for (int f = 0; f < 100; ++f) {
        char name[64];
        snprintf(name, sizeof name, "/d%03d/f%03d.txt", d, f);
        std::string body(100 + rng() % 4000, char('a' + rng() % 26));
        if (!writeFile(tree + name, body)) return false;
      }
  }
  std::string big = dir + "/big.bin";
  auto size = fileSize(big);
  if (!size || *size != int64_t(mb) << 20) {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::mt19937_64 rng(9);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < mb; ++i) {
      for (size_t k = 0; k + 8 <= chunk.size(); k += 8) {
        uint64_t v = rng();
        memcpy(&chunk[k], &v, 8);
      }
      if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) return false;
    }
    ::close(fd);
  }
  return true;
}

// The files under a folder (or the one file) and their bytes.
std::pair<long, int64_t> tally(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return {1, int64_t(fs::file_size(path, ec))};
  long n = 0;
  int64_t bytes = 0;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) ++n, bytes += int64_t(it->file_size(ec));
  return {n, bytes};
}

// Each side must leave a whole copy of the item in its folder.
std::function<std::string()> copied(const std::string& item, const std::string& dest) {
  return [item, dest] {
    auto want = tally(item), got = tally(dest + "/" + baseName(item));
    if (got == want) return std::string();
    return sfmt("%d files of %d bytes in %s, not %d of %d", got.first, got.second, dest, want.first, want.second);
  };
}

bench::cmd oursCopy(const std::string& item, const std::string& dest) {
  return {.name = "ours",
          .argv = {MQ_KXCALL, "--wait", "86400", "kxFoCopy", jsonEncode(Json::array({item})), jsonEncode(Json(dest))},
          .fresh = dest,
          .check = copied(item, dest)};
}

bench::cmd cpCopy(const char* name, std::vector<std::string> argv, const std::string& item, const std::string& dest) {
  argv.push_back(item);
  argv.push_back(dest + "/");
  return {.name = name, .argv = argv, .fresh = dest, .check = copied(item, dest)};
}

}  // namespace

int main(int argc, char** argv) {
  const char* d = getenv("MQ_BENCH_DIR");
  std::string dir = std::string(d && *d ? d : "/tmp") + "/mq-fileops-bench";
  size_t mb = 2048;
  if (const char* m = getenv("MQ_FILEOPS_BENCH_MB")) mb = std::max(1, atoi(m));
  const int runs = bench::runsArg(argc, argv, 3);
  if (!makeFixtures(dir, mb)) {
    fprintf(stderr, "could not make the fixtures in %s\n", dir.c_str());
    return 1;
  }
  bench::privateHome();
  printf("20,000 small files; one file of %zu MB; %d runs of each side\n", mb, runs);
  bool ok = true;
  ok &= bench::compare("a tree of 20,000 small files", oursCopy(dir + "/tree", dir + "/ours"),
                       {cpCopy("cp -r", {"cp", "-r"}, dir + "/tree", dir + "/peer")}, {.runs = runs});
  ok &= bench::compare("one large file", oursCopy(dir + "/big.bin", dir + "/ours"),
                       {cpCopy("cp", {"cp"}, dir + "/big.bin", dir + "/peer")}, {.runs = runs});
  for (const char* f : {"/ours", "/peer"}) (void)removeAll(dir + f);
  return ok ? 0 : 1;
}
