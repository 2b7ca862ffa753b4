#include "convert/run.h"

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/log.h"
#include "base/ourtemp.h"
#include "base/outlimit.h"
#include "base/path.h"
#include "base/str.h"
#include "convert/chain.h"
#include "convcore/file_kinds.h"

namespace mq {

namespace {

// Names handed out by uniquePath and not yet written. Never destroyed: job workers may still run
// while the program exits.
struct reservations {
  std::mutex mu;
  std::set<std::string> names;
};
reservations& reserved() {
  static reservations* r = new reservations;
  return *r;
}

// One lock per engine, so two jobs that both find it missing install it one after the other.
std::timed_mutex& engineLock(const std::string& engine) {
  static std::mutex* mu = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::timed_mutex>>;
  std::lock_guard g(*mu);
  auto& slot = (*locks)[engine];
  if (!slot) slot = std::make_unique<std::timed_mutex>();
  return *slot;
}

struct outExtRow {
  const char* to;
  const char* ext;
};
constexpr outExtRow kOutExts[] = {
    {"datauri", "datauri.txt"},
    {"hex", "hex.txt"},
};

// A name inside a folder, without lexical cleaning (the name is never "." or "..").
std::string childPath(const std::string& dir, const std::string& name) {
  if (dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

// Gives the finished output (partOut, in the part folder) the first free name of wanted, wanted (2)…,
// never replacing anything; the part folder then goes.
Result<std::string> publish(tempClaim& part, const std::string& partOut, const std::string& wanted) {
  for (int tries = 0; tries < 10000; ++tries) {
    std::string out = uniquePath(wanted);
    if (out.empty()) return fail(sfmt("no free name for %s", wanted));
    int e = renameIfFree(partOut, out);
    releasePath(out);
    if (e == 0) {
      part.drop();
      return out;
    }
    if (e != EEXIST && e != ENOTEMPTY) return fail(sysError("rename " + out, e));
  }
  return fail(sfmt("no free name for %s", wanted));
}

}  // namespace

bool engineReady(std::string_view engine) {
  if (engine.empty() || engine == "builtin") return true;
  auto& checks = engineChecks();
  auto it = checks.find(std::string(engine));
  if (it == checks.end() || !it->second) return false;
  return it->second();
}

std::string uniquePath(const std::string& wanted) {
  auto& r = reserved();
  std::lock_guard g(r.mu);
  auto taken = [&](const std::string& p) { return r.names.contains(p) || pathExists(p); };
  if (!taken(wanted)) {
    r.names.insert(wanted);
    return wanted;
  }
  size_t slash = wanted.rfind('/');
  size_t dot = wanted.rfind('.');
  std::string stem = wanted, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem = wanted.substr(0, dot);
    ext = wanted.substr(dot);
  }
  for (int n = 2; n <= 9999; ++n) {
    std::string p = sfmt("%s (%d)%s", stem, n, ext);
    if (!taken(p)) {
      r.names.insert(p);
      return p;
    }
  }
  return "";
}

void releasePath(const std::string& path) {
  auto& r = reserved();
  std::lock_guard g(r.mu);
  r.names.erase(path);
}

namespace {

// Targets that act on a file's bytes as they are, and re-encodings, which keep its text as it is
// (an empty text re-encoded is an empty text).
bool bytesTarget(std::string_view t) {
  static constexpr std::string_view kBytes[] = {"md5", "sha1", "sha256", "sha512", "b64", "hex", "gz",
                                                "zip", "tar", "tar.gz", "bz2", "xz", "7z"};
  return t.starts_with("txt-") || std::find(std::begin(kBytes), std::end(kBytes), t) != std::end(kBytes);
}

bool isArchiveExt(std::string_view ext) {
  auto a = archiveExts();
  return std::find(a.begin(), a.end(), ext) != a.end();
}

// Formats that define a file of nothing as a document: the empty table of TOML, YAML's empty
// stream, an INI of no sections, NDJSON of no values. Their readers give its value.
bool emptyIsDocument(std::string_view ext) {
  static constexpr std::string_view kKinds[] = {"toml", "yaml", "ini", "ndjson"};
  return std::find(std::begin(kKinds), std::end(kKinds), ext) != std::end(kKinds);
}

// No bytes, or only white space after a UTF-8 mark; only small files are read to tell.
bool blankFile(const std::string& path) {
  constexpr int64_t kBlankRead = 64 << 10;
  if (!isRegular(path)) return false;
  auto sz = fileSize(path);
  if (!sz || *sz > kBlankRead) return false;
  if (*sz == 0) return true;
  auto bytes = readFile(path, kBlankRead);
  if (!bytes) return false;
  std::string_view b = *bytes;
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  return b.find_first_not_of(" \t\r\n\f") == std::string_view::npos;
}

// The bytes a step's output holds: the file's size, or every file's in the folder it made (links not
// followed). What an outside program wrote is not counted while it writes; it is measured here.
int64_t outputBytes(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
  static thread_local int64_t sum;
  sum = 0;
  auto add = [](const char*, const struct stat* s, int type, struct FTW*) {
    if (type == FTW_F && S_ISREG(s->st_mode)) sum += int64_t(s->st_size);
    return 0;
  };
  (void)::nftw(path.c_str(), add, 16, FTW_PHYS);
  return sum;
}

// Runs one step with its writes held to the output limit: a step that passes it fails in those words,
// whatever the converter made of the failed write, and its output is removed by the caller.
Status limitedRun(convCtx& ctx, const std::string& in, const std::string& out, const converter& r, outLimit& lim) {
  Status st;
  {
    outLimitScope scope(&lim);
    st = safeRun(ctx, in, out, r);
  }
  if (lim.passed()) return fail(lim.error());
  if (st && !lim.holds(outputBytes(out))) return fail(lim.error());
  return st;
}

}  // namespace

std::string outExt(std::string_view to) {
  if (to.starts_with("txt-")) return "txt";
  for (const auto& row : kOutExts)
    if (to == row.to) return row.ext;
  return std::string(to);
}

Status safeRun(convCtx& ctx, const std::string& in, const std::string& out, const converter& r) {
  std::string what;
  try {
    if (!r.Run) throw std::bad_function_call();
    return r.Run(ctx, in, out);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logf("ERROR", "converter %v -> %s panicked: %v", "[" + join(r.From, " ") + "]", r.To, what);
  return fail("internal error: " + what);
}

convResult convertOne(const Cancel& cancel, App* app, const std::string& src, std::string_view to,
                      const std::string& outDir, const convOpts& opts,
                      const std::function<void(double)>& progress) {
  convResult res;
  res.In = src;
  const std::string from = fileExt(src);
  const std::string target = normExt(to);
  // The file itself may rule the target out (a font's outlines): its own words, not the formats'.
  if (Status fits = checkSource(src, from, target); !fits) {
    res.Error = fits.error().text();
    return res;
  }
  std::map<std::string, convPlan> plans = plansFrom(from);
  auto pit = plans.find(target);
  if (pit == plans.end()) {
    res.Error = "Marrowquill cannot convert " + from + " to " + target;
    return res;
  }
  const convPlan& plan = pit->second;
  // One rule for every target: a file of no bytes (or only blank lines) holds no document, picture,
  // sound or archive, and each engine would say so in its own way, or make an empty "ok". Its bytes
  // as they are (a checksum, an encoding, a packed copy) are still a right file, and so is the
  // value of a format whose empty file is a document.
  if (!(bytesTarget(target) && !isArchiveExt(from)) && !emptyIsDocument(from) && blankFile(src)) {
    res.Error = sfmt("the file %s is empty: there is nothing to convert", baseName(src));
    return res;
  }

  auto report = [&progress](double f) {
    if (progress) progress(f);
  };
  for (const std::string& engine : plan.Engine) {
    if (engineReady(engine)) continue;
    auto& installers = engineInstallers();
    auto it = installers.find(engine);
    if (it == installers.end() || !it->second) {
      res.Error = "needs " + engine + ", which is not installed";
      return res;
    }
    // Waiting for another job's install must not keep a stopped job from ending.
    std::unique_lock g(engineLock(engine), std::defer_lock);
    while (!g.try_lock_for(std::chrono::milliseconds(50)))
      if (isCancelled(cancel)) {
        res.Error = "cancelled";
        return res;
      }
    if (engineReady(engine)) continue;  // another job installed it meanwhile
    Status st = it->second(cancel, report);
    if (!st) {
      res.Error = "could not get " + engine + ": " + st.error().text();
      return res;
    }
  }

  // A chosen folder is made when missing; the source's own folder is never made (it is missing only
  // when the source is, and then the first step reports that).
  const std::string od = outDir.empty() ? dirName(src) : outDir;
  if (!outDir.empty())
    if (Status st = mkdirAll(od, 0755); !st) {
      res.Error = st.error().text();
      return res;
    }

  // The file's private folder, removed with everything in it however the conversion ends; locked
  // while it is in use, so a later start can tell a killed run's folder from a live one's.
  auto tmp = makeWorkDir("marrowquill-conv-");
  if (!tmp) {
    res.Error = tmp.error().text();
    return res;
  }
  const std::string tmpl = tmp->path();

  const std::string name = baseName(src);
  std::string stem = name;
  if (toLowerAscii(src).ends_with(".tar.gz") && name.size() >= 7) {
    stem = name.substr(0, name.size() - 7);
  } else if (size_t dot = name.rfind('.'); dot != std::string::npos) {
    stem = name.substr(0, dot);
  }

  convCtx ctx;
  ctx.Ctx = cancel;
  ctx.Opts = opts;
  ctx.app = app;
  ctx.Tmp = tmpl;
  ctx.Progress = progress;
  ctx.Source = src;

  // The last output is written in a hidden part folder of ours in the output folder and takes its
  // final place only when it is whole; what a killed run left there is swept first.
  sweepStaleOnce(od);
  // Every step's output is held to what the user's file justifies, the intermediates' too.
  auto srcBytes = fileSize(src);
  std::string in = src;
  const size_t n = plan.Steps.size();
  for (size_t i = 0; i < n; ++i) {
    const converter& r = *plan.Steps[i];
    const bool last = i + 1 == n;
    if (!last) {
      if (isCancelled(cancel)) {
        res.Error = "cancelled";
        return res;
      }
      std::string out = childPath(tmpl, sfmt("step%d.%s", i, r.To));
      outLimit lim(baseName(src), srcBytes ? *srcBytes : 0);
      if (Status st = limitedRun(ctx, in, out, r, lim); !st) {
        res.Error = st.error().text();
        return res;
      }
      in = out;
      continue;
    }
    const std::string wanted = r.Multi ? childPath(od, stem + " (" + r.To + ")") : childPath(od, stem + "." + outExt(r.To));
    auto part = makePartDir(od);
    if (!part) {
      res.Error = part.error().text();
      return res;
    }
    // Written under its own name inside the locked part folder, which goes with whatever is left.
    const std::string partOut = childPath(part->path(), baseName(wanted));
    if (r.Multi && ::mkdir(partOut.c_str(), 0755) != 0) {
      res.Error = sysError("mkdir " + wanted, errno).text();
      return res;
    }
    if (isCancelled(cancel)) {
      res.Error = "cancelled";
      return res;
    }
    outLimit lim(baseName(src), srcBytes ? *srcBytes : 0);
    if (Status st = limitedRun(ctx, in, partOut, r, lim); !st) {
      res.Error = st.error().text();
      return res;
    }
    if (!pathExists(partOut)) {
      res.Error = sfmt("the converter wrote no %s", baseName(wanted));
      return res;
    }
    // The final name is chosen now, and the rename never replaces what took a name meanwhile.
    auto published = publish(*part, partOut, wanted);
    if (!published) {
      res.Error = published.error().text();
      return res;
    }
    in = *published;
  }
  res.Out = in;
  res.OK = true;
  for (const std::string& n : ctx.Notes) res.Note += (res.Note.empty() ? "" : "; ") + n;
  if (isRegular(in))
    if (auto sz = fileSize(in)) res.Bytes = *sz;
  return res;
}

}  // namespace mq
