// The archive converters against bsdtar and gzip, on the same input:
//   a ZIP of 10,000 files (half compressible, half random) to tar.gz  (bsdtar -czf out.tar.gz @in.zip)
//   the same ZIP extracted into a folder                              (bsdtar -xf in.zip -C dir)
//   one file to gzip                               (gzip -9 -c file > out, and pigz -9 on every core)
// Ours is the Convert screen's job through the bridge harness (bench/peer.h). The fixtures are made
// once in $MQ_BENCH_DIR (default /tmp/mq-archive-bench); MQ_ARCH_BENCH_MB sets the size (default
// 1024), --runs N the runs (default 3).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "bench/peer.h"

namespace {

using namespace mq;

std::mt19937_64 gRng(88172645463325252ull);
uint64_t next() { return gRng(); }

// Compressible: lines of words from a vocabulary of a few thousand, with numbers, like logs or
// prose (gzip -9 shrinks it about threefold).
std::string textBytes(size_t n) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (int i = 0; i < 4096; ++i) {
      std::string s;
      for (int k = int(next() % 8) + 2; k > 0; --k) s += char('a' + next() % 26);
      w.push_back(s);
    }
    return w;
  }();
  std::string s;
  s.reserve(n + 64);
  while (s.size() < n) {
    for (int k = int(next() % 12) + 3; k > 0; --k) {
      s += words[next() % words.size()];
      s += ' ';
    }
    s += std::to_string(next() % 100000);
    s += '\n';
  }
  s.resize(n);
  return s;
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = next();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

bool makeFixtures(const std::string& dir, size_t totalMB, const std::string& bsdtar) {
  std::string zip = dir + "/in.zip", big = dir + "/big.bin", stamp = dir + "/made-" + std::to_string(totalMB);
  if (isRegular(stamp)) return true;
  (void)removeAll(dir);
  if (!mkdirAll(dir + "/src")) return false;
  const size_t files = 10000, each = totalMB * 1024 * 1024 / files;
  fprintf(stderr, "making %zu files of %zu bytes and their ZIP in %s ...\n", files, each, dir.c_str());
  for (size_t i = 0; i < files; ++i) {
    char name[64];
    snprintf(name, sizeof name, "/src/d%02zu/f%05zu.%s", i / 500, i, i % 2 ? "bin" : "txt");
    if (!writeFile(dir + name, i % 2 ? randomBytes(each) : textBytes(each))) return false;
  }
  if (!bench::checkedRun({.argv = {bsdtar, "--format", "zip", "-cf", zip, "-C", dir + "/src", "."}}).ok) return false;
  (void)removeAll(dir + "/src");
  // One file of the same mix in 1 MiB stretches.
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  for (size_t i = 0; i < totalMB; ++i) {
    std::string part = i % 2 ? randomBytes(1 << 20) : textBytes(1 << 20);
    if (::write(fd, part.data(), part.size()) != ssize_t(part.size())) return false;
  }
  ::close(fd);
  return writeFile(stamp, "").has_value();
}

}  // namespace

int main(int argc, char** argv) {
  std::string bsdtar = findOnPath("bsdtar"), gzip = findOnPath("gzip");
  if (bsdtar.empty() || gzip.empty()) {
    fprintf(stderr, "archive_bench needs bsdtar (libarchive-tools) and gzip\n");
    return 1;
  }
  const char* d = getenv("MQ_BENCH_DIR");
  std::string dir = std::string(d && *d ? d : "/tmp") + "/mq-archive-bench";
  size_t mb = 1024;
  if (const char* m = getenv("MQ_ARCH_BENCH_MB")) mb = std::max(10, atoi(m));
  const int runs = bench::runsArg(argc, argv, 3);
  if (!makeFixtures(dir, mb, bsdtar)) {
    fprintf(stderr, "could not make the fixtures in %s\n", dir.c_str());
    return 1;
  }
  bench::privateHome();
  const std::string zip = dir + "/in.zip", big = dir + "/big.bin";
  printf("%zu MB, %d runs of each side\n", mb, runs);
  bool ok = true;
  ok &= bench::compare("ZIP of 10,000 files to tar.gz", bench::oursConvert({zip}, "tar.gz", dir + "/ours-tgz"),
                       {{.name = "bsdtar", .argv = {bsdtar, "-czf", dir + "/peer-tgz/in.tar.gz", "@" + zip}, .fresh = dir + "/peer-tgz"}},
                       {.runs = runs});
  ok &= bench::compare("ZIP of 10,000 files into a folder", bench::oursConvert({zip}, "folder", dir + "/ours-x"),
                       {{.name = "bsdtar", .argv = {bsdtar, "-xf", zip, "-C", dir + "/peer-x"}, .fresh = dir + "/peer-x"}},
                       {.runs = runs});
  std::vector<bench::cmd> toGz = {{.name = "gzip -9", .argv = {gzip, "-9", "-c", big}, .out = dir + "/peer.gz"}};
  if (std::string pigz = findOnPath("pigz"); !pigz.empty())
    toGz.push_back({.name = "pigz -9", .argv = {pigz, "-9", "-c", big}, .out = dir + "/pigz.gz"});
  else
    printf("pigz is not installed: no pigz run\n");
  ok &= bench::compare("one file to gzip -9", bench::oursConvert({big}, "gz", dir + "/ours-gz"), toGz, {.runs = runs});
  for (const char* f : {"/ours-tgz", "/peer-tgz", "/ours-x", "/peer-x", "/ours-gz", "/peer.gz", "/pigz.gz"}) (void)removeAll(dir + f);
  return ok ? 0 : 1;
}
