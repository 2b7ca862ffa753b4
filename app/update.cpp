/*
 * Finds, downloads and installs newer releases of the program. A check reads the feed, compares
 * versions, leaves a verified archive in the updates folder, stores the outcome under a mutex and
 * pushes it to the page. The install works from that stored outcome, so a check must have ended
 * with Ready set before it can start. It hashes the archive again, unpacks it beside the install
 * folder, writes a lock and hands over to a detached shell script. That script waits for this
 * process to end, swaps the folders, removes the lock and starts the program.
 */
#include "app/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/openwith.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "convert/engine_store.h"
#include "platform/page.h"
#include "platform/uiloop.h"

#ifndef MQ_UPDATE_HOST
#define MQ_UPDATE_HOST "updates.marrowquill.example"
#endif
#ifndef MQ_UPDATE_WEB
#define MQ_UPDATE_WEB "https://marrowquill.example/"
#endif
#ifndef MQ_UPDATE_DOWNLOAD
#define MQ_UPDATE_DOWNLOAD "https://marrowquill.example/download"
#endif

namespace mq {

namespace {

// One mebibyte, used twice: as the cap on the feed download and as the cut on the text that
// parseRelease decodes.
constexpr uint64_t kFeedMax = 1048576;
// The age at which apply.lock stops counting. The script's own sleeps add up to about 31 seconds
// (100 rounds of 0.3, then 1), so the lock of a running swap normally stays well below this, while
// one left by a script that died blocks installs for four minutes at most.
constexpr int64_t kLockSeconds = 240;

std::string appVersion() { return std::string(trimSpace(kAppVersion)); }
std::string userAgent() { return "Marrowquill/" + appVersion() + " (Linux)"; }

// Shared by the check threads and the page's calls; mu guards both other fields. running stays
// true from the start of a check until its result is in last.
struct updState {
  std::mutex mu;
  updateState last;
  bool running = false;
};
updState& upd() {
  // Made on first use and not freed, so a detached check thread can still lock the mutex while the
  // process runs its exit destructors.
  static updState* s = new updState;
  return *s;
}

// A version becomes part of file names: nothing a file name of any system could not hold.
bool fileSafeVersion(std::string_view v) {
  if (v.find("..") != std::string_view::npos) return false;
  // Read as unsigned, or the bytes of a UTF-8 character would be negative and count as control
  // characters. Quote and backslash matter for a second reason: the script prints the version into
  // the JSON of failed.json.
  for (unsigned char c : v)
    if (c < 0x20 || std::string_view("\\/<>:\"|?*").find(char(c)) != std::string_view::npos) return false;
  return true;
}

bool isHexDigest(std::string_view s) {
  // A SHA-256 is 32 bytes, so 64 hex digits. Either letter case passes here, which is why digests
  // are compared with iequalsAscii.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!isAsciiHex(c)) return false;
  return true;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// RFC 3339 ("2026-12-15T17:01:02.5+01:00", "…Z") to Unix seconds.
std::optional<int64_t> parseRfc3339(std::string_view s) {
  // Reads a number that must fill exactly n characters from at; a field that passes the end of the
  // text or stops early, such as "1x", gives nothing.
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    auto r = std::from_chars(s.data() + at, s.data() + at + n, v);
    if (r.ec != std::errc() || r.ptr != s.data() + at + n) return std::nullopt;
    return v;
  };
  // Date and time take 19 characters and the zone at least one more. The length test comes first
  // because it makes the indexing up to s[16] valid.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  size_t i = 19;
  // A fraction needs at least one digit and is then dropped, as the result is in whole seconds.
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t from = i;
    while (i < s.size() && isAsciiDigit(s[i])) ++i;
    if (i == from) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // With i on the sign, the hours stand at i + 1, the colon at i + 3 and the minutes at i + 4.
    // In "2027-01-15T09:00:00.5+02:00" the sign is at 21, offset becomes 7200 and i ends at 27,
    // the length of the text.
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  struct tm t{};
  t.tm_year = *y - 1900;
  t.tm_mon = *mo - 1;
  t.tm_mday = *d;
  t.tm_hour = *h;
  t.tm_min = *mi;
  t.tm_sec = *se;
  // timegm takes the fields as UTC, whatever the machine's zone. Local time is UTC plus the
  // offset, so the offset comes off: 09:00 at +02:00 is 07:00 UTC.
  return static_cast<int64_t>(timegm(&t)) - offset;
}

// downloadRelease finds old archives by this prefix and suffix, so a change here has to be made
// there too.
std::string releaseName(const std::string& version) { return "Marrowquill-" + version + ".tar.gz"; }

}  // namespace

// Empty texts are left out, so the page has to treat version, notes, published, error and failed
// as optional. The digest is not passed on either.
Json updateJson(const updateState& s) {
  Json j;
  j["checked"] = s.Checked;
  j["current"] = s.Current;
  j["available"] = s.Available;
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.Notes.empty()) j["notes"] = s.Notes;
  if (!s.Published.empty()) j["published"] = s.Published;
  j["ready"] = s.Ready;
  j["installed"] = s.Installed;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.Failed.empty()) j["failed"] = s.Failed;
  return j;
}

std::string updateHost() { return MQ_UPDATE_HOST; }
std::string updateWeb() { return MQ_UPDATE_WEB; }
std::string updateDownloadPage() { return MQ_UPDATE_DOWNLOAD; }
std::string builtinFeedURL() { return "https://" + updateHost() + "/marrowquill/latest.json"; }

std::string feedURL() {
  const char* env = std::getenv("MARROWQUILL_UPDATE_FEED");
  std::string v = env ? std::string(trimSpace(env)) : std::string();
  return v.empty() ? builtinFeedURL() : v;
}

// Gives 0 for a part that is absent or not a number. Non-digits are stripped from both ends of a
// part: "v2" gives 2 and "0-beta" gives 0, so a pre-release compares equal to its release.
std::array<int64_t, 3> versionParts(std::string_view v) {
  v = trimSpace(v);
  std::array<int64_t, 3> out{0, 0, 0};
  for (int i = 0; i < 3 && !v.empty(); ++i) {
    std::string_view part = v;
    if (i < 2) {
      size_t dot = v.find('.');
      part = v.substr(0, dot);
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    } else {
      v = {};
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (!part.empty() && !digit(part.front())) part.remove_prefix(1);
    while (!part.empty() && !digit(part.back())) part.remove_suffix(1);
    int64_t n = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), n);
    out[i] = (!part.empty() && r.ec == std::errc() && r.ptr == part.data() + part.size()) ? n : 0;
  }
  return out;
}

// Compares the parts as numbers, so 2.10.0 is newer than 2.9.9. Equal versions are not newer,
// which keeps a check from offering the version that is running.
bool newerVersion(std::string_view a, std::string_view b) {
  auto x = versionParts(a), y = versionParts(b);
  for (int i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] > y[i];
  return false;
}

Result<release> parseRelease(std::string_view body, bool builtin) {
  auto j = jsonDecode(body.substr(0, kFeedMax));
  if (!j) return fail(Error("update feed is not valid: " + j.error().text()));
  if (!j->is_object()) return fail(Error("update feed is not valid: not an object"));
  release r;
  // Copies one text field; an error from jstr fails the whole feed.
  auto text = [&](std::string_view key, std::string& out) -> Status {
    auto v = jstr(*j, key);
    if (!v) return fail(Error("update feed is not valid: " + v.error().text()));
    out = *v;
    return {};
  };
  for (auto [key, out] : {std::pair{"version", &r.Version}, {"url", &r.URL}, {"sha256", &r.SHA256},
                          {"published", &r.Published}, {"notes", &r.Notes}})
    if (Status st = text(key, *out); !st) return fail(st.error());
  if (auto n = jint(*j, "size"); n) r.Size = *n;
  else return fail(Error("update feed is not valid: " + n.error().text()));
  // Trimmed before it is stored, since the version names files and must equal the one in
  // failed.json exactly.
  r.Version = std::string(trimSpace(r.Version));
  if (r.Version.empty() || !fileSafeVersion(r.Version) || r.URL.empty() || r.SHA256.size() != 64)
    return fail(Error("update feed is incomplete"));
  if (!isHexDigest(r.SHA256)) return fail(Error("update feed is incomplete"));
  if (builtin && !istartsWith(r.URL, "https://")) return fail(Error("update feed points at a non-https installer"));
  return r;
}

Result<release> fetchRelease() {
  const std::string url = feedURL();
  // Decided by the address and not by whether the variable is set: a variable that repeats the
  // built-in address still gets the https rule.
  const bool builtin = url == builtinFeedURL();
  if (!builtin) logf("WARN", "update feed from MARROWQUILL_UPDATE_FEED: %s", url);
  engGetOpts o;
  o.userAgent = userAgent();
  o.headers = {"Cache-Control: no-cache"};
  o.timeoutSec = 20;
  o.maxBytes = kFeedMax;
  o.plainHttp = !builtin;  // the user's own feed may be plain HTTP
  std::string body;
  auto a = engGet(nullptr, url, body, o);
  if (!a) return fail(a.error());
  if (a->status != 200) return fail(sfmt("update feed answered %s", a->statusLine));
  return parseRelease(body, builtin);
}

std::string updatesDir(const App& app) { return joinPath(app.localDir, "updates"); }

// Hashes in pieces of 64 KiB, so an archive of any size needs no more memory than that.
Result<std::string> fileSHA256(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(sysError("open " + path, errno));
  auto d = digest::start("sha256");
  if (!d) {
    std::fclose(f);
    return fail(d.error());
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) d->add(buf, n);
  bool bad = std::ferror(f);
  // Saved before fclose, which may change errno.
  int e = errno;
  std::fclose(f);
  if (bad) return fail(sysError("read " + path, e));
  return d->hex();
}

Result<std::string> downloadRelease(App& app, const release& r, uint64_t limit) {
  const std::string dir = updatesDir(app);
  if (Status st = mkdirAll(dir); !st) return fail(st.error());
  const std::string m = joinPath(dir, releaseName(r.Version));
  // An archive already there under this version's name is hashed and used again when it matches.
  // If it does not, the download below replaces it through the rename.
  if (isRegular(m)) {
    auto have = fileSHA256(m);
    if (have && iequalsAscii(*have, r.SHA256)) return m;
  }
  engGetOpts o;
  o.userAgent = userAgent();
  o.timeoutSec = 15 * 60;
  o.maxBytes = limit;
  // A feed the user named may point anywhere; the built-in one was held to https when it was read.
  o.plainHttp = feedURL() != builtinFeedURL();
  // The final name is given only after the digest matched, so an interrupted download does not
  // stand under the name looked for above.
  const std::string part = m + ".part";
  auto a = engFetch(nullptr, r.URL, part, o);
  if (!a) return fail(a.error());
  if (a->status != 200) return fail(sfmt("installer download answered %s", a->statusLine));
  if (!iequalsAscii(a->sha256, r.SHA256)) {
    ::unlink(part.c_str());
    return fail(Error("the downloaded installer does not match the published SHA-256; not installed"));
  }
  if (::rename(part.c_str(), m.c_str()) != 0) {
    int e = errno;
    ::unlink(part.c_str());
    return fail(sysError("rename " + part, e));
  }
  // Reached only after a fresh download. A .part file does not end in .tar.gz and stays. If the
  // folder cannot be opened the cleaning is skipped, as the new archive is already in place.
  if (DIR* d = ::opendir(dir.c_str())) {
    const std::string keep = releaseName(r.Version);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != keep && istartsWith(name, "Marrowquill-") && iendsWith(name, ".tar.gz"))
        ::unlink(joinPath(dir, name).c_str());
    }
    ::closedir(d);
  }
  return m;
}

bool installedCopy() { return runningInstalledCopy(); }

std::optional<Json> lastUpdateFailure(App& app, const std::string& version, int64_t now) {
  auto text = readFile(joinPath(updatesDir(app), "failed.json"), 1 << 20);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  auto j = jsonDecode(t);
  if (!j || !j->is_object()) return std::nullopt;
  auto v = jstr(*j, "version");
  if (!v || *v != version) return std::nullopt;
  auto at = jstr(*j, "at");
  std::optional<int64_t> when = at ? parseRfc3339(*at) : std::nullopt;
  if (!when) return *j;
  if (!now) now = nowSeconds();
  // Exactly 24 hours still counts. A time in the future gives a negative age and counts as recent
  // too.
  if (now - *when <= 24 * 3600) return *j;
  return std::nullopt;
}

// Goes by age alone; the process id written into the lock is not read here.
bool lockHolds(int64_t lockMtime, int64_t now) { return now - lockMtime < kLockSeconds; }

Status unpackRelease(const std::string& archive, const std::string& dir, uint64_t maxTotal) {
  (void)removeAll(dir);
  if (Status st = mkdirAll(dir); !st) return fail(st.error());
  engUnpackOpts o;
  o.anyFormat = true;
  o.strict = true;
  o.keepModes = true;
  o.maxTotal = maxTotal;
  // Turns stored names such as "./lib/a.txt" into "lib/a.txt", and the top folder's own entry "./"
  // into ".".
  auto n = engUnpack(archive, dir, [](std::string_view stored, std::string& name) {
    name = std::string(stored);
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty()) name = ".";
    return true;
  }, o);
  if (!n) {
    (void)removeAll(dir);
    return fail(Error("the update could not be unpacked: " + n.error().text()));
  }
  const std::string exe = joinPath(dir, "marrowquill");
  struct stat st{};
  // lstat does not follow links, so a link of this name is not taken for the program. The script
  // starts the file directly, hence the test of the owner's execute bit.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
    (void)removeAll(dir);
    return fail(Error("the update holds no marrowquill program"));
  }
  return {};
}

namespace {

// Fills the state step by step and returns at the first obstacle. A feed error leaves Available
// false; a failed download leaves Available true and Ready false, with the reason in Error.
updateState doCheck(App& app) {
  updateState s;
  s.Checked = true;
  s.Current = appVersion();
  s.Installed = installedCopy();
  auto r = fetchRelease();
  if (!r) {
    s.Error = r.error().text();
    return s;
  }
  if (!newerVersion(r->Version, s.Current)) return s;
  s.Available = true;
  s.Version = r->Version;
  s.Notes = r->Notes;
  s.Published = r->Published;
  auto path = downloadRelease(app, *r);
  if (!path) {
    s.Error = path.error().text();
    return s;
  }
  s.Ready = true;
  s.path = *path;
  s.sha256 = r->SHA256;
  // An earlier failure is only reported: Ready stays true, so the same version can be tried again.
  if (auto f = lastUpdateFailure(app, s.Version)) {
    auto msg = jstr(*f, "message");
    s.Failed = msg && !msg->empty() ? *msg : "The last install of this version failed.";
  }
  return s;
}

// The swap, run detached by /bin/sh with its values as arguments only.
constexpr const char* kApplyScript = R"SH(# Marrowquill's update step: waits for the running copy to end, then swaps the new folder in.
# Arguments: process id, new folder, install folder, running executable, updates folder, version.
pid=$1 new=$2 dir=$3 exe=$4 upd=$5 ver=$6
log="$upd/install-$ver.log"
say() { printf '%s %s\n' "$(date '+%Y-%m-%dT%H:%M:%S%z')" "$*" >>"$log"; }
failed() {
  printf '{"version":"%s","code":%d,"at":"%s","message":"%s"}\n' "$ver" "$1" \
    "$(date '+%Y-%m-%dT%H:%M:%S.%N%:z')" \
    "The new version could not be put in place; the old version was kept." >"$upd/failed.json"
  say "failed: $2 (status $1)"
}
rm -f "$upd/failed.json"
say "update to $ver: waiting for process $pid"
i=0
while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 100 ]; do sleep 0.3; i=$((i + 1)); done
# -ef compares the files themselves, without a process per entry (a busy machine has thousands).
for p in /proc/[0-9]*; do
  [ "$p/exe" -ef "$exe" ] && kill -9 "${p#/proc/}" 2>/dev/null && say "stopped ${p#/proc/}"
done
sleep 1
rm -rf "$dir.previous"
if mv "$dir" "$dir.previous" 2>>"$log"; then
  if mv "$new" "$dir" 2>>"$log"; then
    say "swapped in $ver; the previous copy is $dir.previous"
  else
    code=$?
    mv "$dir.previous" "$dir" 2>>"$log"
    failed "$code" "could not move $new to $dir"
  fi
else
  failed "$?" "could not move $dir aside"
fi
rm -f "$upd/apply.lock"
say "starting $dir/marrowquill"
cd / && setsid -f "$dir/marrowquill" </dev/null >/dev/null 2>&1
)SH";

}  // namespace

// Runs a whole check on the calling thread. While another one is under way it returns at once
// without a hook, and the page hears from the running one.
void checkUpdate(App& app) {
  auto& u = upd();
  {
    std::lock_guard g(u.mu);
    if (u.running) return;
    u.running = true;
  }
  updateState s;
  // An exception leaving this function would keep running set, and later checks would then return
  // without doing anything.
  try {
    s = doCheck(app);
  } catch (const std::exception& e) {
    logPanic("checkUpdate", e.what());
    s.Checked = true;
    s.Current = appVersion();
    s.Error = e.what();
  }
  {
    std::lock_guard g(u.mu);
    u.last = s;
    u.running = false;
  }
  logf("INFO", "update check: current %s, available %v %s, ready %v, installed copy %v, error %q", s.Current,
       s.Available, s.Version, s.Ready, s.Installed, s.Error);
  // Works on the local copy after the mutex is released, so the lock is not held during the call
  // into the page.
  notifyUpdate(app, s);
}

void notifyUpdate(App&, const updateState& s) { evalPage(hookGuarded("updateState", jsonEncode(updateJson(s)))); }

updateState lastUpdateState() {
  std::lock_guard g(upd().mu);
  return upd().last;
}

void startUpdateCheck(App& app) {
  // The detached thread holds app by reference, so app has to outlive it; the same goes for the
  // thread in kxCheckUpdate.
  std::thread([&app] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    checkUpdate(app);
  }).detach();
}

bool kxCheckUpdate(App& app) {
  taskBegin();  // counted before the reply, so the harness waits for the hook
  std::thread([&app] {
    checkUpdate(app);
    taskEnd();
  }).detach();
  return true;
}

Json kxUpdateState(App&) { return updateJson(lastUpdateState()); }

Result<bool> kxInstallUpdate(App& app) {
  // A copy, so a check that ends in the meantime cannot change path and digest between the steps
  // below.
  updateState s = lastUpdateState();
  if (!s.Ready || s.path.empty()) return fail(Error("no update is ready"));
  if (!s.Installed)
    return fail(Error("this copy of Marrowquill does not run from its install folder; download the update from " +
                      updateWeb() + " yourself"));
  const std::string dir = updatesDir(app);
  const std::string lock = joinPath(dir, "apply.lock");
  struct stat st{};
  if (::stat(lock.c_str(), &st) == 0 && lockHolds(st.st_mtime, nowSeconds())) {
    logf("INFO", "update %s: an install is already running, not starting a second one", s.Version);
    return fail(Error("an update is already being installed"));
  }
  logf("INFO", "installing update %s from %s", s.Version, s.path);
  if (app.exe.empty()) return fail(Error("the program's own path is not known"));
  const std::string installDir = dirName(app.exe);
  // Beside the install folder, so that the script's mv is normally a rename within one file system
  // and not a copy.
  const std::string newDir = installDir + ".new";
  // Checked again: the archive was verified when it was downloaded, but it sat on disk since.
  auto sum = fileSHA256(s.path);
  if (!sum) return fail(sum.error());
  if (!iequalsAscii(*sum, s.sha256))
    return fail(Error("the downloaded installer does not match the published SHA-256; not installed"));
  if (Status u = unpackRelease(s.path, newDir); !u) return fail(u.error());
  if (Status m = mkdirAll(dir); !m) return fail(m.error());
  // Written once the new folder is complete. The later failure paths remove both the lock and the
  // folder, so a retry need not wait for the lock to age.
  if (Status w = writeFile(lock, std::to_string(::getpid())); !w) {
    (void)removeAll(newDir);
    return fail(w.error());
  }
  ::unlink(joinPath(dir, "failed.json").c_str());
  const std::string script = joinPath(dir, "apply.sh");
  if (Status w = writeFile(script, kApplyScript); !w) {
    ::unlink(lock.c_str());
    (void)removeAll(newDir);
    return fail(w.error());
  }
  SpawnSpec sp;
  // The order after script has to match $1 to $6 in kApplyScript. setsid -f gives the script a
  // session of its own, so it lives on when this process ends.
  sp.argv = {"setsid", "-f", "/bin/sh", script, std::to_string(::getpid()), newDir, installDir, app.exe, dir, s.Version};
  // The script must not stand in the install folder, which it is about to move.
  sp.cwd = "/";
  sp.quietErr = true;
  auto child = spawnChild(sp);
  if (!child) {
    ::unlink(lock.c_str());
    (void)removeAll(newDir);
    return fail(Error("could not start the installer script: " + child.error().text()));
  }
  waitChild(child->pid);  // setsid -f returns once the script runs on its own
  // The reply goes back first, and the quit is posted to the UI loop 400 ms later. By then the
  // script is polling this process id; it waits about 30 seconds at most and then kills whatever
  // still runs from the same executable.
  taskBegin();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    dispatchUI([] { uiQuit(); });
    taskEnd();
  }).detach();
  return true;
}

}  // namespace mq
