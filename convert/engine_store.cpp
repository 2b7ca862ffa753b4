#include "convert/engine_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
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

namespace mq {

namespace {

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
  std::string part;
  int fd = -1;
  bool opened = false;
  long status = 0;
  curl_off_t length = -1;
  uint64_t total = 0;
  int writeErr = 0;
  bool badStatus = false;
  digest* sha = nullptr;
  CURL* curl = nullptr;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const size_t len = size * n;
  if (!t.opened) {
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status != 200) {
      t.badStatus = true;
      return 0;  // nothing of a failed answer is written
    }
    t.fd = ::open(t.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t.fd < 0) {
      t.writeErr = errno;
      return 0;
    }
    t.opened = true;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &t.length);
  }
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(t.fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.writeErr = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t.sha->add(data, len);
  t.total += len;
  if (*t.progress && t.length > 0) {
    double f = static_cast<double>(t.total) / static_cast<double>(t.length);
    (*t.progress)(f > 1 ? 1 : f);
  }
  return len;
}

int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<transfer*>(user);
  return isCancelled(*t.ctx) ? 1 : 0;
}

void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "a/../b" style names: the cleaned relative form, or "" when it leaves the folder.
std::string insideName(std::string_view name) {
  if (name.empty() || name[0] == '/') return "";
  std::string c = cleanPath(name);
  if (c == "." || c == ".." || c.starts_with("../") || c[0] == '/') return "";
  return c;
}

}  // namespace

void engSetCAFileForTest(std::string pemPath) {
  std::lock_guard g(caMu());
  caFile() = std::move(pemPath);
}

std::string engRootFrom(const std::function<std::string(const char*)>& getenv) {
  auto abs = [](const std::string& p) { return !p.empty() && p[0] == '/'; };
  std::string base = getenv("XDG_DATA_HOME");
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
    return v ? std::string(v) : std::string();
  });
}

std::string engDir(std::string_view name) {
  std::string root = engRoot();
  if (root.empty() || name.empty()) return "";
  return root + "/" + std::string(name);
}

Result<std::string> engDownload(const Cancel& ctx, const std::string& url, const std::string& dest,
                                const engProgress& progress) {
  if (!isHttps(url)) return fail(sfmt("refused to download %s: only https addresses are allowed", url));
  if (isCancelled(ctx)) return fail("cancelled");
  curlInitOnce();
  if (Status st = mkdirAll(dirName(dest)); !st) return fail(st.error());

  transfer t;
  t.ctx = &ctx;
  t.progress = &progress;
  t.part = dest + ".part";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  auto sha = digest::start("sha256");
  if (!sha) return fail(sha.error());
  if (!curl) return fail("download failed: out of memory");
  t.curl = curl.get();
  t.sha = &*sha;
  char errbuf[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Marrowquill");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // No overall limit; a server that stops sending for two minutes has gone.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onTick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  std::string ca;
  {
    std::lock_guard g(caMu());
    ca = caFile();
  }
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());

  CURLcode rc = curl_easy_perform(c);
  if (!t.opened && rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status != 200) {
      t.badStatus = true;
    } else {  // an empty body is still a whole body
      t.fd = ::open(t.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (t.fd < 0) t.writeErr = errno;
      t.opened = t.fd >= 0;
    }
  }
  auto dropPart = [&] {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    if (t.opened) ::unlink(t.part.c_str());
  };
  if (t.badStatus) {
    dropPart();
    return fail(sfmt("download failed: HTTP %d from %s", t.status, url));
  }
  if (t.writeErr) {
    int e = t.writeErr;
    dropPart();
    return fail(sysError("write " + t.part, e));
  }
  if (rc != CURLE_OK) {
    dropPart();
    if (rc == CURLE_ABORTED_BY_CALLBACK || isCancelled(ctx)) return fail("cancelled");
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
      char* to = nullptr;
      curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &to);
      if (to && *to && !isHttps(to)) return fail(sfmt("refused to follow %s to %s: only https addresses are allowed", url, to));
    }
    std::string why = *errbuf ? errbuf : curl_easy_strerror(rc);
    return fail(sfmt("download of %s failed: %s", url, why));
  }
  if (t.status != 200) {
    dropPart();
    return fail(sfmt("download failed: HTTP %d from %s", t.status, url));
  }
  int fd = t.fd;
  t.fd = -1;
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(t.part.c_str());
    return fail(sysError("close " + t.part, e));
  }
  if (::rename(t.part.c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(t.part.c_str());
    return fail(sysError("rename " + t.part, e));
  }
  return sha->hex();
}

namespace {

enum class packKind { Zip, SevenZip };

using archivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

archivePtr openArchive(packKind kind) {
  archivePtr a(archive_read_new(), archive_read_free);
  if (kind == packKind::Zip) archive_read_support_format_zip(a.get());
  else archive_read_support_format_7zip(a.get());
  return a;
}

Result<int> unpack(const std::string& zip, packKind kind, const std::string& dir, const engKeep& keep, int* written,
                   const std::function<void(size_t)>& each) {
  int count = 0;
  auto done = [&] {
    if (written) *written = count;
  };
  archivePtr a = openArchive(kind);
  size_t index = 0;
  if (archive_read_open_filename(a.get(), zip.c_str(), 65536) != ARCHIVE_OK) {
    done();
    return fail(sfmt("could not open the archive %s: %s", zip, archive_error_string(a.get())));
  }
  archive_entry* e = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      done();
      return fail(sfmt("could not read the archive %s: %s", zip, archive_error_string(a.get())));
    }
    const size_t at = index++;
    const char* stored = archive_entry_pathname(e);
    std::string storedName = stored ? stored : "";
    if (archive_entry_filetype(e) != AE_IFREG) continue;  // folders, links and devices are never written
    std::string name;
    if (!keep || !keep(storedName, name) || name.empty()) continue;
    std::string rel = insideName(name);
    if (rel.empty()) {
      done();
      return fail(sfmt("unsafe path in archive: %s", storedName));
    }
    std::string target = dir + "/" + rel;
    if (Status st = mkdirAll(dirName(target)); !st) {
      done();
      return fail(st.error());
    }
    mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    ::unlink(target.c_str());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      int err = errno;
      done();
      return fail(sysError("open " + target, err));
    }
    const void* buf;
    size_t size;
    la_int64_t off;
    std::string err;
    while (true) {
      int rr = archive_read_data_block(a.get(), &buf, &size, &off);
      if (rr == ARCHIVE_EOF) break;
      if (rr != ARCHIVE_OK && rr != ARCHIVE_WARN) {
        err = sfmt("could not read %s from the archive: %s", storedName, archive_error_string(a.get()));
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
      if (!err.empty()) break;
    }
    if (::close(fd) != 0 && err.empty()) err = sysError("close " + target, errno).text();
    if (!err.empty()) {
      done();
      return fail(err);
    }
    ::chmod(target.c_str(), mode);  // the umask must not take the executable bit away
    ++count;
    if (each) each(at);
  }
  done();
  return count;
}

}  // namespace

Result<int> engUnzip(const std::string& zip, const std::string& dir, const engKeep& keep, int* written) {
  return unpack(zip, packKind::Zip, dir, keep, written, nullptr);
}

Result<int> engUn7z(const std::string& path, const std::string& dir, const engKeep& keep, int* written,
                    const std::function<void(size_t)>& each) {
  return unpack(path, packKind::SevenZip, dir, keep, written, each);
}

Result<std::vector<engEntry>> eng7zEntries(const std::string& path) {
  archivePtr a = openArchive(packKind::SevenZip);
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK)
    return fail(sfmt("could not open the archive %s: %s", path, archive_error_string(a.get())));
  std::vector<engEntry> out;
  archive_entry* e = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail(sfmt("could not read the archive %s: %s", path, archive_error_string(a.get())));
    const char* n = archive_entry_pathname(e);
    out.push_back({n ? n : "", archive_entry_filetype(e) == AE_IFREG});
  }
  return out;
}

Status engSwapDir(const std::string& newDir, const std::string& dir) {
  const std::string old = dir + ".old";
  (void)removeAll(old);
  bool had = pathExists(dir);
  if (had && ::rename(dir.c_str(), old.c_str()) != 0) return fail(sysError("rename " + dir, errno));
  if (::rename(newDir.c_str(), dir.c_str()) != 0) {
    int e = errno;
    if (had) ::rename(old.c_str(), dir.c_str());
    return fail(sysError("rename " + newDir, e));
  }
  (void)removeAll(old);
  return {};
}

}  // namespace mq
