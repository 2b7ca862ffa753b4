/*
 * Carries out file commands: copy, move, delete, rename, create, zip, clipboard, and handing files
 * to other programs. Path arguments are cleaned by helpers before the file system or the desktop
 * is asked to act, and the commands returning a Result pass a helper's error on. copyMove is the
 * shared core of copy, move, paste and sending to a folder; zipItems does the packing for kxFoZip.
 * The state that outlives a call is outside: the files, the clipboard and the SendTo folder under
 * app.cfgDir.
 */
#include "app/fileops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/app.h"
#include "base/file.h"
#include "base/ourtemp.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/str.h"
#include "base/zipwrite.h"
#include "platform/clipboard.h"
#include "platform/fileops.h"
#include "platform/shellverbs.h"

namespace mq {
namespace {

Json foResult(bool aborted, const std::vector<std::string>& paths, const std::vector<std::string>& sources, bool cut) {
  return Json{{"aborted", aborted}, {"paths", jsonPaths(paths)}, {"sources", jsonPaths(sources)}, {"cut", cut}};
}

// Splits the items by whether they already lie in the destination. Those from elsewhere are copied
// or moved under their own names; those already there are duplicated by a copy and left alone by a
// move, which then succeeds without doing anything. The result lists only the items from
// elsewhere, so copying /a/x to /b reports /b/x, while copying it to /a reports no paths.
Result<Json> copyMove(const std::vector<std::string>& paths, const std::string& destArg, bool move) {
  auto items = cleanExisting(paths);
  if (!items) return fail(items.error());
  auto dest = cleanDir(destArg);
  if (!dest) return fail(dest.error());
  std::vector<std::string> other, same;
  for (const auto& it : *items) {
    // Catches /a going into /a or /a/b. The check covers the items in the same loop that sorts
    // them, so one bad item stops the batch before any file is touched.
    if (samePath(it, *dest) || isInside(it, *dest)) return fail(sfmt("cannot put %q into itself", baseName(it)));
    if (!samePath(dirName(it), *dest)) other.push_back(it);
    else if (!move) same.push_back(it);
  }
  logf("INFO", "%s %d item(s) to %s", move ? "move" : "copy", other.size() + same.size(), *dest);
  std::vector<std::string> placed;
  bool aborted = false;
  if (!other.empty()) {
    for (const auto& it : other) placed.push_back(joinPath(*dest, baseName(it)));
    auto r = copyMoveWithProgress({other, *dest, move, false});
    if (!r) return fail(r.error());
    // After a cancel the same-folder batch is not started. paths names the intended targets,
    // whether or not they were reached.
    if (r->aborted) return foResult(true, placed, other, move);
  }
  if (!same.empty()) {
    // These items need a request of their own, with the last flag set, because each one's name in
    // the destination is taken by the item itself.
    auto r = copyMoveWithProgress({same, *dest, false, true});
    if (!r) return fail(r.error());
    aborted = r->aborted;
  }
  return foResult(aborted, placed, other, move);
}

std::string sendToDir(const App& app) { return joinPath(app.cfgDir, "SendTo"); }

}  // namespace

Result<Json> kxFoCopy(App&, std::vector<std::string> paths, std::string dest) { return copyMove(paths, dest, false); }
Result<Json> kxFoMove(App&, std::vector<std::string> paths, std::string dest) { return copyMove(paths, dest, true); }

Result<Json> kxFoDelete(App&, std::vector<std::string> paths, bool permanent) {
  auto items = cleanExisting(paths);
  if (!items) return fail(items.error());
  // front() needs a non-empty list, so an empty one has to be turned down by cleanExisting.
  logf("INFO", "delete %d item(s), permanent=%v, first %s", items->size(), permanent, items->front());
  auto r = deleteWithProgress(*items, permanent);
  if (!r) return fail(r.error());
  return foResult(r->aborted, {}, *items, false);
}

Result<std::string> kxFoRename(App&, std::string path, std::string name) {
  auto old = cleanAbs(path);
  if (!old) return fail(old.error());
  if (!pathExists(*old)) return fail(Error("not found: " + *old));
  auto n = validName(name);
  if (!n) return fail(n.error());
  std::string to = joinPath(dirName(*old), *n);
  // An unchanged name must return before the existence test below, which would find the item
  // itself and report a clash.
  if (to == *old) return *old;
  logf("INFO", "rename %s -> %s", *old, *n);
  if (pathExists(to)) return fail(sfmt("%q already exists in this folder", *n));
  if (auto r = renameNoReplace(*old, to); !r) return fail(r.error());
  return to;
}

Result<std::string> kxFoNewFolder(App&, std::string dir, std::string name) {
  auto d = cleanDir(dir);
  if (!d) return fail(d.error());
  if (trimSpace(name).empty()) name = "New folder";
  auto n = validName(name);
  if (!n) return fail(n.error());
  std::string p = joinPath(*d, uniqueName(*d, *n));
  logf("INFO", "new folder %s", p);
  if (::mkdir(p.c_str(), 0755) != 0) return fail(sysError("create folder " + p, errno));
  return p;
}

Result<std::string> kxFoNewFile(App&, std::string dir, std::string name, std::string content) {
  auto d = cleanDir(dir);
  if (!d) return fail(d.error());
  auto n = validName(name);
  if (!n) return fail(n.error());
  // Another program can take the name between uniqueName and open. O_EXCL then fails with EEXIST
  // instead of opening that file, and the next round looks for a new name; any other error ends
  // the loop at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string p = joinPath(*d, uniqueName(*d, *n));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(sysError("create " + p, errno));
    }
    // A failed write leaves no half file behind.
    if (auto st = finishNewFile(fd, p, content); !st) return fail(st.error());
    logf("INFO", "new file %s", p);
    return p;
  }
  return fail("could not find a free name");
}

Json kxFoExists(App&, std::vector<std::string> paths) {
  Json out = Json::array();
  for (const auto& p : paths) {
    auto c = cleanAbs(p);
    // A path that cannot be cleaned counts as not existing, so the answers stay aligned with paths
    // by index.
    out.push_back(c && pathExists(*c));
  }
  return out;
}

Json kxFoStat(App&, std::vector<std::string> paths) {
  Json out = Json::array();
  for (const auto& p : paths) {
    auto c = cleanAbs(p);
    struct stat st;
    // st is filled only when stat succeeds, so the folder test below must stay behind ok. stat
    // follows links: a dangling one is reported as missing, a link to a folder as a folder.
    bool ok = c && ::stat(c->c_str(), &st) == 0;
    out.push_back(Json{{"exists", ok}, {"dir", ok && S_ISDIR(st.st_mode)}});
  }
  return out;
}

// Packs the items into a temporary file and renames it to zipPath at the end, replacing a file
// already there. The walk uses an explicit stack instead of recursion, so deep folders do not use
// up the call stack. The first error ends the whole job and drops the temporary file; links and
// special files are skipped without an error.
Status zipItems(const std::vector<std::string>& items, const std::string& zipPath) {
  // Locked while it is written, so a later sweep of the folder tells it from what a killed run left.
  sweepStaleOnce(dirName(zipPath));
  auto claim = createSaveTemp(zipPath);
  if (!claim) return fail(claim.error());
  const std::string tmp = claim->path();
  const int fd = claim->fd();
  // A ZIP the user keeps gets the mode any new file of theirs gets.
  if (::fchmod(fd, userFileMode()) != 0) return fail(sysError("create " + tmp, errno));
  struct stat self;
  ::fstat(fd, &self);
  auto bad = [&](Error e) -> Status {
    claim->drop();
    return fail(std::move(e));
  };
  dxZipW zip = dxZipW::toFile(fd);
  std::string buf(1u << 20, '\0');
  for (const auto& item : items) {
    std::string parent = dirName(item);
    std::vector<std::string> stack{item};
    while (!stack.empty()) {
      std::string p = std::move(stack.back());
      stack.pop_back();
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) return bad(sysError("read " + p, errno));
      // lstat does not follow links, so they are left out even when given as items, and a link
      // back to a parent folder cannot make the walk endless.
      if (S_ISLNK(st.st_mode)) continue;
      // The archive may lie inside a folder being packed. Device and inode recognise the temporary
      // file under any spelling of its path, and zipPath leaves out an older archive about to be
      // replaced.
      if (p == zipPath || p == tmp || (st.st_dev == self.st_dev && st.st_ino == self.st_ino)) continue;
      // Names are relative to the item's parent: for item /home/u/docs the file /home/u/docs/a.txt
      // becomes docs/a.txt. The root already ends in its slash, so cutting one more character
      // would turn etc into tc.
      std::string name = parent == "/" ? p.substr(1) : p.substr(parent.size() + 1);
      if (S_ISDIR(st.st_mode)) {
        // The trailing slash marks a folder in a ZIP; writing the entry keeps empty folders in the
        // archive.
        dxZipEntry e{name + "/", 0, int64_t(st.st_mtime), uint32_t(st.st_mode)};
        if (auto r = zip.addEntry(e, ""); !r) return bad(r.error());
        DIR* d = ::opendir(p.c_str());
        if (!d) return bad(sysError("read " + p, errno));
        std::vector<std::string> names;
        while (dirent* de = ::readdir(d)) {
          std::string n = de->d_name;
          if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        // Sorted in descending order because the stack hands back the last one first: c, b, a are
        // pushed and a is packed first, with its whole subtree before b.
        std::sort(names.rbegin(), names.rend());
        for (const auto& n : names) stack.push_back(joinPath(p, n));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // FIFOs, sockets and devices are never opened
      int in = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (in < 0) return bad(sysError("open " + p, errno));
      dxZipEntry e{name, 8, int64_t(st.st_mtime), uint32_t(st.st_mode), false, uint64_t(st.st_size)};
      Status s = zip.begin(e);
      while (s) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          s = fail(sysError("read " + p, errno));
          break;
        }
        if (n == 0) break;
        s = zip.write(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
      ::close(in);
      // s holds the first read or write failure. The input is closed in either case, but the entry
      // is ended only if all of it went in.
      if (s) s = zip.end();
      if (!s) return bad(s.error());
    }
  }
  // The order matters: the archive is completed, then flushed to disk, and only then given its
  // final name, so a failure on the way leaves an older file at zipPath as it was.
  if (auto r = zip.finish(); !r) return bad(r.error());
  if (::fsync(fd) != 0) return bad(sysError("write " + tmp, errno));
  if (::rename(tmp.c_str(), zipPath.c_str()) != 0) return bad(sysError("rename " + tmp, errno));
  claim->keep();
  return {};
}

Result<std::string> kxFoZip(App&, std::vector<std::string> paths, std::string out) {
  auto items = cleanExisting(paths);
  if (!items) return fail(items.error());
  std::string zipPath;
  if (!trimSpace(out).empty()) {
    auto c = cleanAbs(out);
    if (!c) return fail(c.error());
    zipPath = *c;
  } else {
    const std::string& first = items->front();
    std::string name = baseName(first);
    // Only files lose their extension: notes.txt gives notes.zip and a.tar.gz gives a.tar.zip,
    // while a folder v1.2 gives v1.2.zip. A leading dot does not count, so .profile gives
    // .profile.zip.
    if (!isDir(first)) {
      size_t dot = name.rfind('.');
      if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    }
    std::string dir = dirName(first);
    zipPath = joinPath(dir, uniqueName(dir, name + ".zip"));
  }
  logf("INFO", "zip %d item(s) -> %s", items->size(), zipPath);
  if (auto r = zipItems(*items, zipPath); !r) return fail(r.error());
  return zipPath;
}

Result<bool> kxFoClipboardSet(App&, std::vector<std::string> paths, bool cut) {
  auto items = cleanExisting(paths);
  if (!items) return fail(items.error());
  logf("INFO", "clipboard set: %d item(s), cut=%v", items->size(), cut);
  if (auto r = clipboardSetFiles(*items, cut); !r) return fail(r.error());
  return true;
}

Result<Json> kxFoClipboardGet(App&) {
  auto f = clipboardGetFiles();
  if (!f) return fail(f.error());
  return Json{{"paths", jsonPaths(f->paths)}, {"cut", f->cut}};
}

Result<Json> kxFoPaste(App&, std::string dest) {
  auto f = clipboardGetFiles();
  if (!f) return fail(f.error());
  if (f->paths.empty()) return fail("there are no files on the clipboard to paste");
  std::vector<std::string> live;
  for (const auto& p : f->paths)
    if (pathExists(p)) live.push_back(p);
  // Entries that have vanished are dropped without a word and the rest are pasted; it is an error
  // only when none is left.
  if (live.empty()) return fail("the files on the clipboard no longer exist");
  auto r = copyMove(live, dest, f->cut);
  if (!r) return fail(r.error());
  // Cut files can be pasted once, so the clipboard is emptied after a completed move but kept
  // after a cancelled one. Failing to empty it is only logged, because the move is already done.
  if (f->cut && !(*r)["aborted"].get<bool>()) {
    if (auto e = clipboardEmpty(); !e) logf("WARN", "paste: %s", e.error().text());
  }
  return *r;
}

Result<bool> kxFoShare(App&, std::vector<std::string> paths) {
  logf("INFO", "share %d item(s)", paths.size());
  return fail("sharing is not available on this system");
}

Result<bool> kxFoProperties(App&, std::vector<std::string> paths) {
  logf("INFO", "properties of %d item(s)", paths.size());
  auto items = cleanExisting(paths);
  if (!items) return fail(items.error());
  if (auto r = showProperties(*items); !r) return fail(r.error());
  return true;
}

Result<bool> kxFoOpenWith(App&, std::string path) {
  auto c = cleanAbs(path);
  if (!c) return fail(c.error());
  struct stat st;
  if (::stat(c->c_str(), &st) != 0) return fail(Error("not found: " + *c));
  if (auto r = openWithChooser(*c); !r) return fail(r.error());
  return true;
}

Json kxFoSendToList(App& app) {
  Json out = Json::array();
  std::string dir = sendToDir(app);
  DIR* d = ::opendir(dir.c_str());
  // A SendTo folder that cannot be opened gives an empty list, not an error.
  if (!d) return out;
  std::vector<std::pair<std::string, std::string>> rows;  // lower-cased name, then the row
  std::vector<Json> entries;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n.starts_with(".") || toLowerAscii(n) == "desktop.ini") continue;
    std::string p = joinPath(dir, n);
    std::string shown = n;
    if (!isDir(p)) {
      size_t dot = n.rfind('.');
      if (dot != std::string::npos && dot > 0) shown = n.substr(0, dot);
    }
    entries.push_back(Json{{"name", pathToText(shown)}, {"path", pathToText(p)}});
  }
  ::closedir(d);
  // readdir promises no order, so the entries are sorted by shown name, ignoring ASCII case.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return toLowerAscii(a["name"].get<std::string>()) < toLowerAscii(b["name"].get<std::string>());
  });
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

Result<bool> kxFoSendTo(App& app, std::vector<std::string> paths, std::string entry) {
  auto items = cleanExisting(paths);
  if (!items) return fail(items.error());
  auto e = cleanAbs(entry);
  if (!e) return fail(e.error());
  // entry comes from the caller, so it must lie inside the SendTo folder before anything is copied
  // to it or launched.
  if (!isInside(sendToDir(app), *e)) return fail("that is not a Send to entry");
  if (!pathExists(*e)) return fail(Error("not found: " + *e));
  logf("INFO", "send %d item(s) to %s", items->size(), baseName(*e));
  // Tested before the extension, so a folder receives copies whatever its name. Sending never
  // moves the originals.
  if (isDir(*e)) {
    auto r = copyMove(*items, *e, false);
    if (!r) return fail(r.error());
    return true;
  }
  if (toLowerAscii(extWithDot(*e)) == ".desktop") {
    if (auto r = launchApp(*e, *items); !r) return fail(r.error());
    return true;
  }
  return fail("this Send to entry cannot take files");
}

// The two numbers are accepted but not used.
Result<bool> kxFoShellMenu(App&, std::vector<std::string> paths, int64_t, int64_t) {
  auto items = cleanExisting(paths);
  if (!items) return fail(items.error());
  return desktopMenu(*items);
}

}  // namespace mq
