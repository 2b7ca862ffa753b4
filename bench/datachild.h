// What the data benchmarks share: each conversion runs in a child process of its own (ours, or a
// peer tool) and reports its time and peak resident memory on one line the parent reads.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/proc.h"
#include "convert/core/converter.h"
#include "dataconv/dispatch.h"

namespace mq::bench {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline long peakKB(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  return ru.ru_maxrss;
}

// Child: one of our conversions in this process.
inline int childOurs(const char* src, const char* dst, const char* in, const char* out) {
  convCtx ctx;
  ctx.Ctx = newCancel();
  double t0 = now();
  auto st = dataConvert(ctx, src, dst, in, out);
  double t = now() - t0;
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("elapsed=%.6f peak_kb=%ld\n", t, peakKB(RUSAGE_SELF));
  return 0;
}

// Child: a peer program with its standard output into the file out ("-" drops it); the peak is the
// peer's alone.
inline int childTool(const char* out, std::vector<std::string> args) {
  FILE* f = std::strcmp(out, "-") == 0 ? nullptr : std::fopen(out, "wb");
  if (!f && std::strcmp(out, "-") != 0) return 1;
  ProcSpec spec;
  spec.argv = std::move(args);
  spec.onOut = [f](std::string_view b) {
    if (f) std::fwrite(b.data(), 1, b.size(), f);
  };
  double t0 = now();
  auto r = runProcess(spec);
  double t = now() - t0;
  if (f) std::fclose(f);
  if (!r || r->status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", spec.argv[0].c_str(), r ? r->errTail.c_str() : r.error().text().c_str());
    return 1;
  }
  std::printf("elapsed=%.6f peak_kb=%ld\n", t, peakKB(RUSAGE_CHILDREN));
  return 0;
}

struct runResult {
  bool ok = false;
  double seconds = 0;
  double peakMB = 0;
  std::string err;
};

// Parent: runs one child and reads its line.
inline runResult runChild(std::vector<std::string> argv) {
  runResult res;
  ProcSpec spec;
  spec.argv = std::move(argv);
  auto r = runProcess(spec);
  if (!r || r->status != 0) {
    res.err = r ? r->errTail : r.error().text();
    return res;
  }
  long kb = 0;
  if (std::sscanf(r->out.c_str(), "elapsed=%lf peak_kb=%ld", &res.seconds, &kb) == 2) {
    res.ok = true;
    res.peakMB = double(kb) / 1024.0;
  }
  return res;
}

}  // namespace mq::bench
