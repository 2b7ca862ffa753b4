/*
 * Fetches archives over curl, unpacks them with libarchive and puts the result in place as an
 * engine folder. Downloads run through perform, which hands the body to a sink supplied by its
 * caller: engFetch writes to a file, engGet appends to a string. Curl's callbacks share one
 * transfer record that lives on perform's stack, and perform turns that record and curl's return
 * code into an answer or an error. Unpacking goes through engUnpack, where the caller's keep
 * function picks and renames entries; engSwapDir comes last, once the new folder is complete. The
 * CA file override is the one setting shared between threads, guarded by a mutex.
 */
#include "convert/engine_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/digest.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "modules/archive.h"
#include "modules/net.h"

namespace mq {

namespace {

// The mutex and the string below are allocated on first use and never freed, so a transfer still
// running while the process exits does not meet a destroyed object.
std::mutex& caMu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::string& caFile() {
  static std::string* s = new std::string;
  return *s;
}

bool isHttps(std::string_view url) { return istartsWith(url, "https://"); }

// The state of one transfer, shared with curl's callbacks.
struct transfer {
  const Cancel* ctx = nullptr;
  const engProgress* progress = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;  // false: could not keep the bytes
  // 0 means no cap.
  uint64_t maxBytes = 0;
  // Set by the first body bytes of a 200 answer. It stays false for an empty body, so perform then
  // reads the status itself.
  bool opened = false;
  long status = 0;
  std::string statusLine;
  // Negative while the server has declared no length; progress is then not reported.
  curl_off_t length = -1;
  uint64_t total = 0;
  bool sinkFailed = false;
  // The cap ended the transfer. This is what tells a deliberate stop from a real write error,
  // since curl reports both the same way.
  bool cut = false;
  digest* sha = nullptr;
  CURL* curl = nullptr;
  const mqNetModule* net = nullptr;
};

// Curl calls this once per header line. "HTTP/1.1 404 Not Found" is stored as "404 Not Found"; a
// line with no space after the version stores an empty text, and perform then falls back to the
// number.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  // Each answer of a redirect chain starts with its own status line; the last one counts.
  if (line.starts_with("HTTP/")) {
    line = trimSpace(line);
    size_t sp = line.find(' ');
    t.statusLine = sp == std::string_view::npos ? std::string() : std::string(trimSpace(line.substr(sp + 1)));
  }
  return size * n;
}

// Returning fewer bytes than were offered makes curl stop with CURLE_WRITE_ERROR. A refused
// status, a failing sink and a reached cap all end that way, and perform tells them apart by the
// fields of t.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<transfer*>(user);
  size_t len = size * n;
  if (!t.opened) {
    t.net->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status != 200) return 0;  // nothing of a failed answer is kept
    t.opened = true;
    t.net->easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &t.length);
  }
  bool stop = false;
  // With a cap of 100, 90 bytes kept and 20 arriving, len becomes 10: those 10 are stored and
  // hashed, then the transfer ends. A body of exactly 100 bytes is not marked as cut.
  if (t.maxBytes && t.total + len > t.maxBytes) {
    len = static_cast<size_t>(t.maxBytes - t.total);
    t.cut = stop = true;
  }
  if (len && !(*t.sink)(std::string_view(data, len))) {
    t.sinkFailed = true;
    return 0;
  }
  // Hashed only after the sink took the bytes, so digest and total describe exactly what was kept.
  t.sha->add(data, len);
  t.total += len;
  if (*t.progress && t.length > 0) {
    double f = static_cast<double>(t.total) / static_cast<double>(t.length);
    (*t.progress)(f > 1 ? 1 : f);
  }
  return stop ? 0 : size * n;
}

// Curl calls this regularly, even while no data arrives, so a cancel also ends a stalled transfer.
// A non-zero return becomes CURLE_ABORTED_BY_CALLBACK.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<transfer*>(user);
  return isCancelled(*t.ctx) ? 1 : 0;
}

// Curl's global setup must not run twice at once; call_once makes concurrent first downloads wait
// for a single one.
void curlInitOnce(const mqNetModule& net) {
  static std::once_flag once;
  std::call_once(once, [&] { net.global_init(CURL_GLOBAL_DEFAULT); });
}

// "a/../b" style names: the cleaned relative form, or "" when it leaves the folder.
std::string insideName(std::string_view name) {
  // "a/../b" gives "b", while "../b", "a/../../b" and "/b" give "". The folder itself (".") gives
  // "" too, which engUnpack has to handle for folder entries.
  if (name.empty() || name[0] == '/') return "";
  std::string c = cleanPath(name);
  if (c == "." || c == ".." || c.starts_with("../") || c[0] == '/') return "";
  return c;
}

}  // namespace

void engSetCAFileForTest(std::string pemPath) {
  // Applies to transfers started afterwards; perform takes its own copy.
  std::lock_guard g(caMu());
  caFile() = std::move(pemPath);
}

std::string engRootFrom(const std::function<std::string(const char*)>& getenv) {
  auto abs = [](const std::string& p) { return !p.empty() && p[0] == '/'; };
  std::string base = getenv("XDG_DATA_HOME");
  // With XDG_DATA_HOME "data" and HOME "/home/u" the relative value is ignored and the base
  // becomes /home/u/.local/share.
  if (!abs(base)) {
    std::string home = getenv("HOME");
    if (!abs(home)) return "";
    base = home + "/.local/share";
  }
  return cleanPath(base + "/" + kAppName + "/engines");
}

std::string engRoot() {
  return engRootFrom([](const char* name) {
    const char* v = std::getenv(name);
    // An unset variable becomes an empty string, because a std::string must not be built from a
    // null pointer.
    return v ? std::string(v) : std::string();
  });
}

std::string engDir(std::string_view name) {
  std::string root = engRoot();
  if (root.empty() || name.empty()) return "";
  return root + "/" + std::string(name);
}

namespace {

// One GET: the body of a 200 answer goes to sink; any other status is an answer, not an error.
Result<engAnswer> perform(const Cancel& ctx, const std::string& url, const engGetOpts& opts,
                          const std::function<bool(std::string_view)>& sink, const engProgress& progress,
                          bool* sinkFailed) {
  const bool plain = opts.plainHttp && istartsWith(url, "http://");
  if (!isHttps(url) && !plain) return fail(sfmt("refused to download %s: only https addresses are allowed", url));
  if (isCancelled(ctx)) return fail("cancelled");
  auto mod = netModule();
  if (!mod) return fail(mod.error());
  const mqNetModule& net = **mod;
  curlInitOnce(net);
  transfer t;
  t.net = &net;
  t.ctx = &ctx;
  t.progress = &progress;
  t.sink = &sink;
  t.maxBytes = opts.maxBytes;
  std::unique_ptr<CURL, decltype(net.easy_cleanup)> curl(net.easy_init(), net.easy_cleanup);
  auto sha = digest::start("sha256");
  if (!sha) return fail(sha.error());
  if (!curl) return fail("download failed: out of memory");
  t.curl = curl.get();
  t.sha = &*sha;
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, decltype(net.slist_free_all)> headers(nullptr, net.slist_free_all);
  for (const auto& h : opts.headers) headers.reset(net.slist_append(headers.release(), h.c_str()));
  net.easy_setopt(c, CURLOPT_URL, url.c_str());
  // The first list covers the whole transfer and the second narrows redirects, so a plain http
  // address may lead to https but no redirect may lead to http.
  net.easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain ? "http,https" : "https");
  net.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  net.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  net.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  net.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  net.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  net.easy_setopt(c, CURLOPT_USERAGENT, opts.userAgent.c_str());
  if (headers) net.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (opts.timeoutSec > 0) net.easy_setopt(c, CURLOPT_TIMEOUT, opts.timeoutSec);
  // Keeps curl from using signals for its timeouts, which would disturb other threads of the
  // process.
  net.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  net.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stops sending for two minutes has gone.
  net.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  net.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
  net.easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
  net.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  net.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  net.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  net.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  net.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onTick);
  net.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Curl leaves the progress callback uncalled by default; without this line onTick would never
  // run and a cancel would go unnoticed.
  net.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  net.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  std::string ca;
  {
    // The lock is held just for the copy, not for the whole transfer.
    std::lock_guard g(caMu());
    ca = caFile();
  }
  if (!ca.empty()) net.easy_setopt(c, CURLOPT_CAINFO, ca.c_str());

  CURLcode rc = net.easy_perform(c);
  // onBody reads the status only when body bytes arrive, so an answer without a body is asked for
  // it here.
  if (!t.opened) net.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  engAnswer a;
  a.status = t.status;
  a.statusLine = t.statusLine.empty() ? std::to_string(t.status) : t.statusLine;
  a.bytes = t.total;
  a.cut = t.cut;
  // A 404 with a body ends in CURLE_WRITE_ERROR because onBody refused it, yet it is a complete
  // answer. Status 0 means no answer came at all and falls through to the errors below.
  if (t.status != 200 && t.status != 0 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) return a;
  *sinkFailed = t.sinkFailed;
  if (t.sinkFailed) return fail("write failed");  // the caller knows why
  // A write error together with the cut flag is the cap at work and counts as success.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK || isCancelled(ctx)) return fail("cancelled");
    // This is how curl reports a redirect to a scheme outside the lists. The effective URL then
    // names the refused target, which makes a clearer message than curl's own.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
      char* to = nullptr;
      net.easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &to);
      if (to && *to && url != to && !isHttps(to)) return fail(sfmt("refused to follow %s to %s: only https addresses are allowed", url, to));
    }
    // The buffer holds curl's detailed text; it stays empty when curl wrote none, and the generic
    // text for the code is used.
    std::string why = *errbuf ? errbuf : net.easy_strerror(rc);
    return fail(sfmt("download of %s failed: %s", url, why));
  }
  a.sha256 = sha->hex();
  return a;
}

}  // namespace

Result<engAnswer> engFetch(const Cancel& ctx, const std::string& url, const std::string& part, const engGetOpts& opts,
                           const engProgress& progress) {
  if (Status st = mkdirAll(dirName(part)); !st) return fail(st.error());
  int fd = -1;
  // Keeps errno from the moment of failure, since curl's own work may overwrite it before perform
  // returns.
  int writeErr = 0;
  // The file is opened at the first body bytes, so a refused status or a failed connection creates
  // nothing. Later calls reuse the descriptor.
  auto openPart = [&] {
    if (fd >= 0) return true;
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) writeErr = errno;
    return fd >= 0;
  };
  std::function<bool(std::string_view)> sink = [&](std::string_view b) {
    if (!openPart()) return false;
    size_t done = 0;
    // write may take only part of the buffer, so the loop goes on from what was accepted; an
    // interrupted call is simply repeated.
    while (done < b.size()) {
      ssize_t w = ::write(fd, b.data() + done, b.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        writeErr = errno;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    return true;
  };
  bool sinkFailed = false;
  auto a = perform(ctx, url, opts, sink, progress, &sinkFailed);
  // Unlinks even when nothing was opened, so a part file left by an earlier run goes as well.
  auto drop = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(part.c_str());
  };
  if (!a) {
    drop();
    if (sinkFailed) return fail(sysError("write " + part, writeErr));
    return fail(a.error());
  }
  if (a->status != 200) {
    drop();
    return a;
  }
  // An empty body is still a whole body.
  if (!openPart()) return fail(sysError("write " + part, writeErr));
  // Delayed write errors can surface at fsync or close, so success is reported only after both,
  // before engDownload renames the file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    fd = -1;
    ::unlink(part.c_str());
    return fail(sysError("close " + part, e));
  }
  return a;
}

// After an error, body may still hold the bytes received so far; the result has to be checked
// before body is used.
Result<engAnswer> engGet(const Cancel& ctx, const std::string& url, std::string& body, const engGetOpts& opts) {
  body.clear();
  std::function<bool(std::string_view)> sink = [&](std::string_view b) {
    body.append(b);
    return true;
  };
  bool sinkFailed = false;
  auto a = perform(ctx, url, opts, sink, nullptr, &sinkFailed);
  if (a && a->status != 200) body.clear();
  return a;
}

Result<std::string> engDownload(const Cancel& ctx, const std::string& url, const std::string& dest,
                                const engProgress& progress) {
  // Beside dest, so the rename stays within one folder and replaces an existing dest in a single
  // step.
  const std::string part = dest + ".part";
  auto a = engFetch(ctx, url, part, {}, progress);
  if (!a) return fail(a.error());
  if (a->status != 200) return fail(sfmt("download failed: HTTP %d from %s", a->status, url));
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return fail(sysError("rename " + part, e));
  }
  return a->sha256;
}

Result<int> engUnzip(const std::string& zip, const std::string& dir, const engKeep& keep, int* written) {
  return engUnpack(zip, dir, keep, {}, written);
}

Result<int> engUnpack(const std::string& zip, const std::string& dir, const engKeep& keep, const engUnpackOpts& opts,
                      int* written) {
  uint64_t total = 0;
  int count = 0;
  // Every return passes through this, so the caller learns the count on failure too.
  auto done = [&] {
    if (written) *written = count;
  };
  if (auto lib = archiveModule(); !lib) {
    done();
    return fail(lib.error());
  }
  std::unique_ptr<archive, decltype(mqArchiveModule::read_free)> a(archiveLib().read_new(), archiveLib().read_free);
  size_t index = 0;
  if (opts.sevenZip) {
    archiveLib().read_support_format_7zip(a.get());
  } else if (opts.anyFormat) {
    archiveLib().read_support_filter_all(a.get());
    archiveLib().read_support_format_all(a.get());
  } else {
    archiveLib().read_support_format_zip(a.get());
  }
  if (archiveLib().read_open_filename(a.get(), zip.c_str(), 65536) != ARCHIVE_OK) {
    done();
    return fail(sfmt("could not open the archive %s: %s", zip, archiveLib().error_string(a.get())));
  }
  archive_entry* e = nullptr;
  while (true) {
    int r = archiveLib().read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry; other codes end the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      done();
      return fail(sfmt("could not read the archive %s: %s", zip, archiveLib().error_string(a.get())));
    }
    // Counts skipped entries too: if entries 0 and 1 are skipped and 2 is written, each receives
    // 2.
    const size_t at = index++;
    const char* stored = archiveLib().entry_pathname(e);
    std::string storedName = stored ? stored : "";
    const auto type = archiveLib().entry_filetype(e);
    // A hard link can carry the regular-file type, so strict mode looks at the link targets as
    // well as the type.
    const bool linked = archiveLib().entry_hardlink(e) != nullptr || archiveLib().entry_symlink(e) != nullptr;
    if (opts.strict && (linked || (type != AE_IFREG && type != AE_IFDIR))) {
      done();
      return fail(sfmt("unsafe entry in archive: %s", storedName));
    }
    if (type != AE_IFREG && type != AE_IFDIR) continue;  // links and devices are never written
    // Outside strict mode folders appear only as parents of written files, so empty ones are not
    // made.
    if (type == AE_IFDIR && !opts.strict) continue;
    std::string name;
    // Without a keep function nothing is selected and the result is 0.
    if (!keep || !keep(storedName, name) || name.empty()) continue;
    std::string rel = insideName(name);
    // Strict mode judges the name before cleaning: "a/../b" would clean to "b" but is refused, and
    // so is "a..b".
    if (opts.strict && (name[0] == '/' || std::string_view(name).find("..") != std::string_view::npos)) rel.clear();
    // A folder entry such as "./" stands for dir itself. It has no relative name, but strict mode
    // lets it pass and skips it below.
    if (rel.empty() && !(opts.strict && type == AE_IFDIR && cleanPath(name) == ".")) {
      done();
      return fail(sfmt("unsafe path in archive: %s", storedName));
    }
    const mode_t perm = archiveLib().entry_perm(e) & 0777;
    if (type == AE_IFDIR) {
      if (rel.empty()) continue;  // the top folder itself
      std::string d = dir + "/" + rel;
      if (Status st = mkdirAll(d); !st) {
        done();
        return fail(st.error());
      }
      // The owner keeps full access, or later entries could not be written into the folder: 0555
      // becomes 0755.
      if (opts.keepModes) ::chmod(d.c_str(), perm | 0700);
      continue;
    }
    // Checks the declared size before creating the file: with a cap of 100 and 80 bytes written,
    // an entry declaring 30 is refused. The read loop checks again with the bytes really
    // delivered.
    if (opts.maxTotal && (archiveLib().entry_size(e) < 0 || total + static_cast<uint64_t>(archiveLib().entry_size(e)) > opts.maxTotal)) {
      done();
      return fail(sfmt("the archive unpacks to more than %d bytes", opts.maxTotal));
    }
    std::string target = dir + "/" + rel;
    if (Status st = mkdirAll(dirName(target)); !st) {
      done();
      return fail(st.error());
    }
    // With keepModes, 0555 becomes 0755 and 0400 becomes 0600. Otherwise any execute bit gives
    // 0755 and none gives 0644.
    mode_t mode = opts.keepModes ? (perm | 0600) : (perm & 0111) ? 0755 : 0644;
    ::unlink(target.c_str());
    // The unlink before this gives the entry a new file instead of writing through an existing
    // link, and O_NOFOLLOW makes the open fail if a symbolic link stands there again.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      int err = errno;
      done();
      return fail(sysError("open " + target, err));
    }
    const void* buf;
    size_t size;
    la_int64_t off;
    // The first failure is kept here rather than returned at once, so the descriptor is closed in
    // one place after the loop.
    std::string err;
    while (true) {
      int rr = archiveLib().read_data_block(a.get(), &buf, &size, &off);
      if (rr == ARCHIVE_EOF) break;
      if (rr != ARCHIVE_OK && rr != ARCHIVE_WARN) {
        err = sfmt("could not read %s from the archive: %s", storedName, archiveLib().error_string(a.get()));
        break;
      }
      const char* p = static_cast<const char*>(buf);
      // Blocks of a sparse entry may skip; write at their offsets.
      size_t k = 0;
      while (k < size) {
        ssize_t w = ::pwrite(fd, p + k, size - k, static_cast<off_t>(off) + static_cast<off_t>(k));
        if (w < 0) {
          if (errno == EINTR) continue;
          err = sysError("write " + target, errno).text();
          break;
        }
        k += static_cast<size_t>(w);
      }
      // Counts delivered data only, so the gaps of a sparse entry do not use up the cap.
      total += size;
      if (opts.maxTotal && total > opts.maxTotal && err.empty())
        err = sfmt("the archive unpacks to more than %d bytes", opts.maxTotal);
      if (!err.empty()) break;
    }
    if (::close(fd) != 0 && err.empty()) err = sysError("close " + target, errno).text();
    // The unfinished file stays on disk and is not counted.
    if (!err.empty()) {
      done();
      return fail(err);
    }
    ::chmod(target.c_str(), mode);  // the umask must not take the executable bit away
    ++count;
    if (opts.each) opts.each(at);
  }
  done();
  return count;
}

Result<int> engUn7z(const std::string& path, const std::string& dir, const engKeep& keep, int* written,
                    const std::function<void(size_t)>& each) {
  engUnpackOpts opts;
  opts.sevenZip = true;
  opts.each = each;
  return engUnpack(path, dir, keep, opts, written);
}

Result<std::vector<engEntry>> eng7zEntries(const std::string& path) {
  if (auto lib = archiveModule(); !lib) return fail(lib.error());
  std::unique_ptr<archive, decltype(mqArchiveModule::read_free)> a(archiveLib().read_new(), archiveLib().read_free);
  archiveLib().read_support_format_7zip(a.get());
  if (archiveLib().read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK)
    return fail(sfmt("could not open the archive %s: %s", path, archiveLib().error_string(a.get())));
  std::vector<engEntry> out;
  archive_entry* e = nullptr;
  while (true) {
    int r = archiveLib().read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(sfmt("could not read the archive %s: %s", path, archiveLib().error_string(a.get())));
    const char* n = archiveLib().entry_pathname(e);
    // An entry without a name is still added, so positions in this list match the indexes engUn7z
    // passes to each.
    out.push_back({n ? n : "", archiveLib().entry_filetype(e) == AE_IFREG});
  }
  return out;
}

Status engSwapDir(const std::string& newDir, const std::string& dir) {
  // A leftover from an interrupted swap is removed first, since a folder cannot be renamed onto
  // one that is not empty.
  const std::string old = dir + ".old";
  (void)removeAll(old);
  // On a first install there is no previous folder, so there is nothing to move aside or put back.
  bool had = pathExists(dir);
  if (had && ::rename(dir.c_str(), old.c_str()) != 0) return fail(sysError("rename " + dir, errno));
  // Both folders must be on one filesystem, or rename fails. Between the two renames dir does not
  // exist, so a reader may briefly find no engine.
  if (::rename(newDir.c_str(), dir.c_str()) != 0) {
    // Saved first, because the rename that restores the old folder may change errno.
    int e = errno;
    if (had) ::rename(old.c_str(), dir.c_str());
    return fail(sysError("rename " + newDir, e));
  }
  (void)removeAll(old);
  return {};
}

}  // namespace mq
