// The archive converters against bsdtar and gzip, whole process against whole process on the same
// input, runs interleaved, with the median and spread of the wall time and each side's peak memory:
//   a ZIP of 10,000 files (half compressible, half random) to tar.gz  (bsdtar -czf out.tar.gz @in.zip)
//   the same ZIP extracted into a folder                              (bsdtar -xf in.zip -C dir)
//   one file to gzip                                                 (gzip -9 -c file > out)
// Our side is this program started again as "archive_bench --ours ...", so it pays for its own
// start like the peers do. The fixtures are made once in $MQ_BENCH_DIR (default
// /tmp/mq-archive-bench); MQ_ARCH_BENCH_MB sets the size (default 1024), MQ_ARCH_BENCH_ROUNDS the
// rounds (default 3).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "convert/archive.h"

extern char** environ;

namespace {

using namespace mq;

struct run {
  double seconds = 0;
  double cpu = 0;  // user and system time: steadier than the wall time on a busy machine
  long peakKB = 0;
  bool ok = false;
};

// Starts argv (stdout into outFile when given), waits, and measures it.
run measure(const std::vector<std::string>& argv, const std::string& outFile = "") {
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!outFile.empty()) posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  run r;
  if (rc != 0) return r;
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peakKB = ru.ru_maxrss;
  r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Our side: one conversion in this process.
int oursMain(int argc, char** argv) {
  if (argc < 5) return 2;
  std::string what = argv[2], in = argv[3], out = argv[4];
  convCtx ctx;
  auto tmp = makeTempDir("mq-archive-bench-");
  if (tmp) ctx.Tmp = *tmp;
  Status st = what == "gz" ? gzipFile(ctx, in, out) : repack(ctx, in, out, what);
  if (tmp) (void)removeAll(*tmp);
  if (!st) {
    fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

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
  run z = measure({bsdtar, "--format", "zip", "-cf", zip, "-C", dir + "/src", "."});
  if (!z.ok) return false;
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

struct side {
  const char* name;
  std::vector<run> runs;
};

struct summary {
  double med = 0, lo = 0, hi = 0, cpu = 0;
  long peakKB = 0;
};

summary summarise(const std::vector<run>& rs) {
  summary s;
  std::vector<double> t, c;
  for (auto& r : rs) {
    t.push_back(r.seconds);
    c.push_back(r.cpu);
    s.peakKB = std::max(s.peakKB, r.peakKB);
  }
  if (t.empty()) return s;
  std::sort(t.begin(), t.end());
  std::sort(c.begin(), c.end());
  s.med = t[t.size() / 2], s.lo = t.front(), s.hi = t.back(), s.cpu = c[c.size() / 2];
  return s;
}

void report(const char* what, const side& a, const side& b) {
  summary x = summarise(a.runs), y = summarise(b.runs);
  printf("%s\n", what);
  for (auto [name, s] : {std::pair{a.name, x}, {b.name, y}})
    printf("  %-8s median %7.3f s (%.3f to %.3f), cpu %7.3f s, peak memory %6.1f MB\n", name, s.med, s.lo, s.hi,
           s.cpu, s.peakKB / 1024.0);
  printf("  ratio ours/%s = %.2f (cpu %.2f)\n", b.name, y.med > 0 ? x.med / y.med : 0.0, y.cpu > 0 ? x.cpu / y.cpu : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--ours") return oursMain(argc, argv);
  std::string bsdtar = findOnPath("bsdtar"), gzip = findOnPath("gzip");
  if (bsdtar.empty() || gzip.empty()) {
    fprintf(stderr, "archive_bench needs bsdtar (libarchive-tools) and gzip\n");
    return 1;
  }
  const char* d = getenv("MQ_BENCH_DIR");
  std::string dir = std::string(d && *d ? d : "/tmp") + "/mq-archive-bench";
  size_t mb = 1024;
  if (const char* m = getenv("MQ_ARCH_BENCH_MB")) mb = std::max(10, atoi(m));
  int rounds = 3;
  if (const char* r = getenv("MQ_ARCH_BENCH_ROUNDS")) rounds = std::max(1, atoi(r));
  if (!makeFixtures(dir, mb, bsdtar)) {
    fprintf(stderr, "could not make the fixtures in %s\n", dir.c_str());
    return 1;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  std::string me = self, zip = dir + "/in.zip", big = dir + "/big.bin";

  side tgzOurs{"ours", {}}, tgzPeer{"bsdtar", {}}, dirOurs{"ours", {}}, dirPeer{"bsdtar", {}}, gzOurs{"ours", {}},
      gzPeer{"gzip -9", {}};
  auto freshDir = [&](const std::string& p) {
    (void)removeAll(p);
    (void)mkdirAll(p);
    return p;
  };
  for (int r = 0; r < rounds; ++r) {
    // Alternate who goes first, so neither always meets a cache the other warmed.
    bool oursFirst = r % 2 == 0;
    auto pair = [&](auto ours, auto peer) {
      if (oursFirst) {
        ours();
        peer();
      } else {
        peer();
        ours();
      }
    };
    pair([&] { tgzOurs.runs.push_back(measure({me, "--ours", "tar.gz", zip, dir + "/ours.tar.gz"})); },
         [&] { tgzPeer.runs.push_back(measure({bsdtar, "-czf", dir + "/peer.tar.gz", "@" + zip})); });
    pair([&] { dirOurs.runs.push_back(measure({me, "--ours", "folder", zip, freshDir(dir + "/ours-x")})); },
         [&] { dirPeer.runs.push_back(measure({bsdtar, "-xf", zip, "-C", freshDir(dir + "/peer-x")})); });
    pair([&] { gzOurs.runs.push_back(measure({me, "--ours", "gz", big, dir + "/ours.gz"})); },
         [&] { gzPeer.runs.push_back(measure({gzip, "-9", "-c", big}, dir + "/peer.gz")); });
    for (auto* s : {&tgzOurs, &tgzPeer, &dirOurs, &dirPeer, &gzOurs, &gzPeer})
      if (!s->runs.back().ok) {
        fprintf(stderr, "a run of %s failed\n", s->name);
        return 1;
      }
    (void)removeAll(dir + "/ours-x");
    (void)removeAll(dir + "/peer-x");
  }
  printf("%zu MB, %d rounds\n", mb, rounds);
  report("ZIP of 10,000 files to tar.gz", tgzOurs, tgzPeer);
  report("ZIP of 10,000 files into a folder", dirOurs, dirPeer);
  report("one file to gzip -9", gzOurs, gzPeer);
  for (const char* f : {"/ours.tar.gz", "/peer.tar.gz", "/ours.gz", "/peer.gz"}) (void)removeAll(dir + f);
  return 0;
}
