/*
 * Copies, moves and deletes files and folders, asking about conflicts and showing progress. The
 * Engine handles the items of one copy or move in turn: it settles the target, then renames where
 * it can or copies the tree, and a move between devices removes its source only after checking the
 * copy. The plain functions do this work on the calling thread through callbacks; the variants
 * with progress run them on a worker, while the UI thread waits in a loop, answers the worker's
 * questions and draws the bar. Cancelling is cooperative: the work looks at a shared flag between
 * steps.
 */
#include "platform/fileops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/file.h"
#include "base/ourtemp.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/str.h"
#include "platform/dialogs.h"
#include "platform/uiloop.h"
#include "modules/gtk.h"

#include <gio/gio.h>

namespace mq {
namespace {

// Upper bound for one copy_file_range call, 8 MiB; cancelling and progress get their turn between
// calls.
constexpr size_t kChunk = 8u << 20;

Error fsError(std::string_view what, const std::string& path, int err) {
  return sysError(std::string(what) + " " + path, err);
}

// Device and inode together identify an entry, so two hard links to one file also count as the
// same.
bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Falls back to the path as given when it cannot be resolved. realpath allocates its result, hence
// the free.
std::string resolved(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return p;
  std::string s = r;
  free(r);
  return s;
}

// Sorted names without the dot entries. A folder that cannot be opened gives an empty list and its
// errno in err, so callers that care must look at err as well as the list.
std::vector<std::string> listNames(const std::string& dir, int& err) {
  std::vector<std::string> out;
  err = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = errno;
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Sizes of everything below the items, for the progress bar (links and special files count 0).
uint64_t totalBytes(const std::vector<std::string>& items) {
  uint64_t total = 0;
  std::vector<std::string> stack(items.rbegin(), items.rend());
  while (!stack.empty()) {
    std::string p = std::move(stack.back());
    stack.pop_back();
    struct stat st;
    // lstat keeps links from being followed. An entry that cannot be read is left out here; the
    // operation itself reports it when it gets there.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) continue;
    int err;
    for (auto& n : listNames(p, err)) stack.push_back(joinPath(p, n));
  }
  return total;
}

// State lasts for a whole run of items: the answer given for all conflicts, the skipped sources
// and the copy buffer. Use one Engine per operation, or an old answer would apply to a new one.
class Engine {
 public:
  Engine(const ConflictAsker& ask, const Cancel& cancel, const std::function<void(const Progress&)>& progress)
      : ask_(ask), cancel_(cancel), progress_(progress) {}

  // One top-level item; returns false when the user cancelled.
  Result<bool> run(const std::string& src, const std::string& dest, bool move, bool rename, std::string& placed) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return fail(fsError("read", src, errno));
    std::string name = baseName(src);
    // Applies only when the item already lies in dest: copying a.txt into its own folder gives "a
    // (2).txt" instead of a conflict with itself.
    if (rename && samePath(dirName(src), dest)) name = uniqueName(dest, name);
    std::string target = joinPath(dest, name);
    return place(src, st, target, move, placed);
  }

  Progress prog;

 private:
  // Decides about an existing target; returns the target to use, "" to skip, nullopt to cancel.
  Result<std::optional<std::string>> resolveConflict(const std::string& src, const struct stat& sst,
                                                     const std::string& target, const struct stat& tst, bool& merge) {
    merge = false;
    // Replacing an entry with itself could lose the data, so this is refused before anyone is
    // asked.
    if (sameEntry(sst, tst)) return fail("the source and destination are the same file");
    ConflictQuestion q{baseName(target), dirName(target), S_ISDIR(sst.st_mode), S_ISDIR(tst.st_mode)};
    bool kindsMatch = q.sourceDir == q.targetDir;
    ConflictReply r;
    bool fromAll = false;
    // A remembered Replace is reused only for file onto file or folder onto folder. For a folder
    // meeting a file the user is asked again, while a remembered Skip or Keep both applies to
    // either case.
    if (all_ && (all_->answer != ConflictAnswer::Replace || kindsMatch)) {
      r = *all_;
      fromAll = true;
    } else {
      r = ask_ ? ask_(q) : ConflictReply{};
    }
    if (r.forAll && !fromAll) all_ = r;
    switch (r.answer) {
      case ConflictAnswer::Cancel: return std::optional<std::string>();
      // An empty string means skip and an empty optional means cancel; callers must test the
      // optional first.
      case ConflictAnswer::Skip: return std::optional<std::string>(std::string());
      case ConflictAnswer::KeepBoth:
        return std::optional<std::string>(joinPath(q.dest, uniqueName(q.dest, q.name)));
      case ConflictAnswer::Replace:
        // A folder never replaces a file, nor a file a folder: such an answer counts as a skip.
        if (!kindsMatch) return std::optional<std::string>(std::string());
        merge = q.sourceDir;
        (void)src;
        return std::optional<std::string>(target);
    }
    return std::optional<std::string>();
  }

  // Puts src at target (copy or move), asking about conflicts; false when cancelled.
  Result<bool> place(const std::string& src, const struct stat& sst, std::string target, bool move,
                     std::string& placed) {
    struct stat tst;
    bool merge = false;
    // lstat also finds a dangling link at the target, which a check that follows links would miss.
    if (::lstat(target.c_str(), &tst) == 0) {
      auto d = resolveConflict(src, sst, target, tst, merge);
      if (!d) return fail(d.error());
      if (!*d) return false;
      // A skip counts as success but leaves placed empty, which is how copyMoveItems knows not to
      // list the item.
      if ((*d)->empty()) return true;  // skipped
      target = **d;
    }
    // Copying a folder below itself would feed on its own output. For /a put into /a/b the target
    // is /a/b/a; its parent /a/b lies inside /a, so it is refused. The parent is resolved because
    // the target itself may not exist yet.
    if (S_ISDIR(sst.st_mode)) {
      // Neither the folder itself nor anything below it may be the target, also through a link.
      std::string rs = resolved(src), rt = resolved(dirName(target));
      if (samePath(rs, rt) || isInside(rs, rt)) return fail(sfmt("cannot put %q into itself", baseName(src)));
    }
    placed = target;
    if (move) return moveOne(src, sst, target, merge);
    // No flush for a plain copy, since the source stays; moveOne asks for one because it deletes
    // the source afterwards.
    auto c = copyTree(src, target, merge, false);
    if (!c) return fail(c.error());
    return *c;
  }

  // Tries a rename first, which moves any size at once. A merge cannot be a single rename, so it
  // goes entry by entry on one device, and both cases fall back to copying across devices.
  Result<bool> moveOne(const std::string& src, const struct stat& sst, const std::string& target, bool merge) {
    if (!merge) {
      struct stat tst;
      bool replace = ::lstat(target.c_str(), &tst) == 0;
      // When nothing was at the target, RENAME_NOREPLACE makes the kernel refuse if something has
      // appeared there since the check, so an entry nobody was asked about is not overwritten.
      int r = replace ? ::rename(src.c_str(), target.c_str())
                      : ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (r == 0) return true;
      // EXDEV means source and target are on different filesystems, the one failure that copying
      // can get round.
      if (errno != EXDEV) return fail(fsError("move", src, errno));
    } else {
      // Folder onto folder on the same device: move the contents one by one, asking as we go.
      struct stat dst;
      if (::stat(dirName(target).c_str(), &dst) == 0 && dst.st_dev == sst.st_dev) {
        int err;
        for (const auto& n : listNames(src, err)) {
          if (isCancelled(cancel_)) return false;
          std::string s = joinPath(src, n);
          struct stat cst;
          if (::lstat(s.c_str(), &cst) != 0) return fail(fsError("read", s, errno));
          // Places of nested entries are dropped: the outcome lists top-level items only.
          std::string ignored;
          // Going back through place gives each child its own conflict question, and a subfolder
          // that is merged comes back here in turn.
          auto r = place(s, cst, joinPath(target, n), true, ignored);
          if (!r || !*r) return r;
        }
        // A folder that could not be opened gave no names, so the loop did nothing and the error
        // surfaces here, before the rmdir.
        if (err) return fail(fsError("read", src, err));
        ::rmdir(src.c_str());  // stays when something in it was skipped
        return true;
      }
    }
    // Across devices: copy, check the copy, and only then remove the source.
    auto c = copyTree(src, target, merge, true);
    if (!c) return fail(c.error());
    if (!*c) return false;
    // The order matters: a copy that fails the check returns here with the source still whole.
    if (auto v = verify(src, target); !v) return fail(v.error());
    if (auto r = removeMoved(src); !r) return fail(r.error());
    return true;
  }

  // Removes a source that was copied, keeping what was skipped (and the folders holding it).
  Status removeMoved(const std::string& src) {
    // The set covers the whole run, so a skip in an earlier item also sends later items down the
    // careful path below.
    if (skipped_.empty()) return removeAll(src);
    // The flag marks a folder's second visit. It is pushed again below its children, so they are
    // gone before its rmdir is tried.
    std::vector<std::pair<std::string, bool>> stack{{src, false}};
    while (!stack.empty()) {
      auto [p, second] = stack.back();
      stack.pop_back();
      if (skipped_.count(p)) continue;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        if (::unlink(p.c_str()) != 0) return fail(fsError("remove", p, errno));
        continue;
      }
      if (second) {
        // A folder still holding something skipped is not empty; that is expected and it stays.
        if (::rmdir(p.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) return fail(fsError("remove", p, errno));
        continue;
      }
      stack.push_back({p, true});
      int err;
      for (const auto& n : listNames(p, err)) stack.push_back({joinPath(p, n), false});
    }
    return {};
  }

  // Same types and sizes everywhere below src and target.
  Status verify(const std::string& src, const std::string& target) {
    // Walks both trees in step, pairing entries by name. Contents are not compared. A skipped
    // entry is passed over together with everything below it, as it has no copy to check.
    std::vector<std::pair<std::string, std::string>> stack{{src, target}};
    while (!stack.empty()) {
      auto [s, t] = stack.back();
      stack.pop_back();
      struct stat a, b;
      if (::lstat(s.c_str(), &a) != 0) return fail(fsError("read", s, errno));
      if (skipped_.count(s)) continue;
      if (::lstat(t.c_str(), &b) != 0) return fail(fsError("check the copy of", s, errno));
      bool ok = (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && (!S_ISREG(a.st_mode) || a.st_size == b.st_size);
      if (!ok) return fail(Error("the copy of " + s + " differs from its source; the source was kept"));
      if (!S_ISDIR(a.st_mode)) continue;
      int err;
      for (const auto& n : listNames(s, err)) stack.push_back({joinPath(s, n), joinPath(t, n)});
    }
    return {};
  }

  // Copies a whole tree without recursion. A folder target that exists is merged into (each entry
  // below asks on its own). false when cancelled.
  Result<bool> copyTree(const std::string& src, const std::string& target, bool merge, bool flush) {
    struct Step {
      std::string s, t;
      bool finishDir;  // second visit: the folder's times, once its contents are in
      struct stat st;
    };
    // Last in, first out: what is pushed last is handled next, which gives a depth-first walk
    // whose depth does not use up the call stack.
    std::vector<Step> stack;
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return fail(fsError("read", src, errno));
    stack.push_back({src, target, false, st});
    // The first step's target was already settled by place, so only entries below it are checked
    // for conflicts here.
    bool top = true;
    while (!stack.empty()) {
      Step step = std::move(stack.back());
      stack.pop_back();
      if (isCancelled(cancel_)) return false;
      const struct stat& s = step.st;
      // Mode and times wait until the contents are in: a read-only mode set earlier would block
      // creating entries, and each new entry would change the modification time again.
      if (step.finishDir) {
        ::chmod(step.t.c_str(), s.st_mode & 07777);
        struct timespec ts[2] = {s.st_atim, s.st_mtim};
        ::utimensat(AT_FDCWD, step.t.c_str(), ts, AT_SYMLINK_NOFOLLOW);
        continue;
      }
      std::string t = step.t;
      if (!top) {
        struct stat tst;
        if (::lstat(t.c_str(), &tst) == 0) {
          bool sub = false;
          auto d = resolveConflict(step.s, s, t, tst, sub);
          if (!d) return fail(d.error());
          if (!*d) return false;
          if ((*d)->empty()) {
            // Recorded under the source path, so that a move across devices neither checks this
            // entry nor removes it. A skipped folder is not entered at all.
            skipped_.insert(step.s);
            continue;
          }
          // A file replacing a file is written beside it and renamed over it (copyFile).
          t = **d;
        }
      }
      // Below the top, a folder still present at t means the user chose to merge. Keep both
      // produced a free name, so there the folder is created instead.
      bool mergeHere = top ? merge : (S_ISDIR(s.st_mode) && pathExists(t) && isDir(t));
      top = false;
      prog.current = step.s;
      if (progress_) progress_(prog);
      if (S_ISDIR(s.st_mode)) {
        // Created private and writable for the owner; the source's mode follows in the finishing
        // step.
        if (!mergeHere && ::mkdir(t.c_str(), 0700) != 0) return fail(fsError("create folder", t, errno));
        int err;
        auto names = listNames(step.s, err);
        if (err) return fail(fsError("read", step.s, err));
        // Pushed before the children, so it is popped after them. A merged folder gets no such
        // step and keeps its own mode and times.
        if (!mergeHere) stack.push_back({step.s, t, true, s});
        // Reversed so that names are handled in sorted order: for a and b the stack holds finish,
        // b, a, and pops a, b, finish.
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
          std::string cs = joinPath(step.s, *it);
          struct stat cst;
          if (::lstat(cs.c_str(), &cst) != 0) return fail(fsError("read", cs, errno));
          stack.push_back({cs, joinPath(t, *it), false, cst});
        }
      } else if (S_ISLNK(s.st_mode)) {
        // Some filesystems report size 0 for a link, so 4096 bytes are assumed then. readlink adds
        // no terminator; the string is cut to the length it returns.
        std::string link(static_cast<size_t>(s.st_size > 0 ? s.st_size : 4096) + 1, '\0');
        ssize_t n = ::readlink(step.s.c_str(), link.data(), link.size());
        if (n < 0) return fail(fsError("read link", step.s, errno));
        link.resize(static_cast<size_t>(n));
        // symlink cannot overwrite, so a replacement is made beside the target and renamed over
        // it. The old entry stays in place until then.
        std::string tmp = pathExists(t) ? t + ".marrowquill-part" : t;
        if (::symlink(link.c_str(), tmp.c_str()) != 0) return fail(fsError("create link", t, errno));
        if (tmp != t && ::rename(tmp.c_str(), t.c_str()) != 0) {
          // Saved because the unlink may overwrite errno.
          int e = errno;
          ::unlink(tmp.c_str());
          return fail(fsError("replace", t, e));
        }
        // These are the link's own times; without AT_SYMLINK_NOFOLLOW the file it points to would
        // be changed.
        struct timespec ts[2] = {s.st_atim, s.st_mtim};
        ::utimensat(AT_FDCWD, t.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      } else if (S_ISREG(s.st_mode)) {
        auto r = copyFile(step.s, s, t, flush);
        if (!r) return fail(r.error());
        if (!*r) return false;
      } else {
        // FIFOs, sockets and devices are never opened: reading one could block or never end.
        logf("INFO", "copy: skipped special file %s", step.s);
        // Counted as skipped so that a move across devices leaves the special file, and the
        // folders holding it, at the source.
        skipped_.insert(step.s);
      }
    }
    return true;
  }

  // One file's contents, mode and times; written to a temporary of ours beside the target when the
  // target exists (locked while written, so a sweep tells a killed copy's from a live one's), so a
  // cancel or failure never leaves a half file under a real name.
  Result<bool> copyFile(const std::string& src, const struct stat& s, const std::string& t, bool flush) {
    // With O_NOFOLLOW the open fails if the file was swapped for a link after it was listed. The
    // fstat below then checks the very file that was opened, not just its name.
    int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return fail(fsError("open", src, errno));
    struct stat fst;
    if (::fstat(in, &fst) != 0 || !S_ISREG(fst.st_mode)) {
      ::close(in);
      return fail(Error("open " + src + ": not a regular file"));
    }
    const bool replacing = pathExists(t);
    // Stays unfilled when the target is new; the file is then written directly under its real
    // name.
    tempClaim part;
    int out;
    if (replacing) {
      int e = 0;
      auto made = createSaveTemp(t, &e);
      if (!made) {
        ::close(in);
        return fail(fsError("create", t, e));
      }
      part = std::move(*made);
      // Written through a second descriptor, whose close is checked; the claim's keeps the lock.
      out = ::fcntl(part.fd(), F_DUPFD_CLOEXEC, 0);
    } else {
      // O_EXCL fails if the name has been taken meanwhile. Mode 0600 keeps others from reading the
      // file before its final mode is set.
      out = ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (out < 0) {
      int e = errno;
      ::close(in);
      part.drop();
      return fail(fsError("create", t, e));
    }
    const std::string w = replacing ? part.path() : t;
    // Removes the unfinished output, whichever of the two ways it was made.
    auto unmake = [&] {
      if (replacing) part.drop();
      else ::unlink(w.c_str());
    };
    // Ends the copy early while both descriptors are open. Without an error it reports a cancel
    // (false). Callers build the error from errno before the closes in here can change it.
    auto drop = [&](std::optional<Error> e) -> Result<bool> {
      ::close(in);
      ::close(out);
      unmake();
      if (e) return fail(*e);
      return false;
    };
    // Starts with the kernel's own copying and switches for good to read and write when that is
    // not supported here. Null offsets make copy_file_range advance the descriptors' own
    // positions, so the switch carries on where it stopped.
    bool plain = false;
    for (;;) {
      if (isCancelled(cancel_)) return drop(std::nullopt);
      ssize_t n;
      if (!plain) {
        n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
          plain = true;
          continue;
        }
      } else {
        // 1 MiB, allocated on first need and kept for the files that follow.
        if (buf_.empty()) buf_.resize(1u << 20);
        n = ::read(in, buf_.data(), buf_.size());
        if (n > 0) {
          ssize_t off = 0;
          // write may take less than it was given, so the rest is offered again until the block is
          // out.
          while (off < n) {
            ssize_t m = ::write(out, buf_.data() + off, static_cast<size_t>(n - off));
            if (m < 0) {
              if (errno == EINTR) continue;
              return drop(fsError("write", t, errno));
            }
            off += m;
          }
        }
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return drop(fsError("copy", src, errno));
      }
      if (n == 0) break;
      prog.doneBytes += static_cast<uint64_t>(n);
      if (progress_) progress_(prog);
    }
    ::fchmod(out, s.st_mode & 07777);
    // Set after the last write, since writing would change the modification time.
    struct timespec ts[2] = {s.st_atim, s.st_mtim};
    ::futimens(out, ts);
    // The data must be on disk before moveOne deletes the source. A failed sync fails the copy,
    // and the source is kept.
    if (flush && ::fdatasync(out) != 0) return drop(fsError("write", t, errno));
    ::close(in);
    // Some filesystems report a failed write only at close. Both descriptors are closed by now, so
    // drop must not be used from here on.
    if (::close(out) != 0) {
      int e = errno;
      unmake();
      return fail(fsError("write", t, e));
    }
    // The rename swaps the finished file in as one step: other programs see the old file or the
    // new one, never a part.
    if (replacing && ::rename(w.c_str(), t.c_str()) != 0) {
      int e = errno;
      unmake();
      return fail(fsError("replace", t, e));
    }
    // The temporary now bears the target's name, so the claim is released instead of dropped.
    part.keep();
    return true;
  }

  // Held by reference, like progress_ below, so the caller's functions must outlive the Engine.
  const ConflictAsker& ask_;
  Cancel cancel_;
  const std::function<void(const Progress&)>& progress_;
  std::optional<ConflictReply> all_;
  // Source paths left out by copyTree, read by verify and removeMoved.
  std::unordered_set<std::string> skipped_;
  std::string buf_;
};

}  // namespace

// Compares the text of the cleaned paths; links are not resolved, so callers that care resolve
// first, as place does.
bool samePath(std::string_view a, std::string_view b) { return cleanPath(a) == cleanPath(b); }

// Strictly below: a path is not inside itself. The added slash keeps /a/bc from counting as inside
// /a/b, and the root already ends in one.
bool isInside(std::string_view parent, std::string_view p) {
  std::string par = cleanPath(parent), c = cleanPath(p);
  if (par == c) return false;
  if (!par.ends_with("/")) par += "/";
  return c.starts_with(par);
}

// Keeps the given order and drops repeats after cleaning. One bad or missing path fails the whole
// list, so nothing is started on part of a selection.
Result<std::vector<std::string>> cleanExisting(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& p : paths) {
    auto c = cleanAbs(p);
    if (!c) return fail(c.error());
    if (!pathExists(*c)) return fail(Error("not found: " + *c));
    if (seen.insert(*c).second) out.push_back(*c);
  }
  if (out.empty()) return fail("nothing selected");
  return out;
}

Result<std::string> cleanDir(std::string_view path) {
  auto c = cleanAbs(path);
  if (!c) return fail(c.error());
  if (!isDir(*c)) return fail(Error("folder not found: " + *c));
  return *c;
}

// Returns the name as it will be used, which may differ from the input: "notes. ." becomes
// "notes", and "..." is stripped to nothing and refused.
Result<std::string> validName(std::string_view raw) {
  std::string n(trimSpace(raw));
  while (!n.empty() && (n.back() == '.' || n.back() == ' ')) n.pop_back();
  if (n.empty() || n == "." || n == "..") return fail("that is not a valid name");
  for (unsigned char c : n)
    if (c == '/' || c < 32 || c == 127) return fail("a name cannot contain any of these characters: /");
  return n;
}

std::string uniqueName(const std::string& dir, const std::string& name) {
  std::string at = joinPath(dir, name);
  if (!pathExists(at)) return name;
  std::string stem = name, ext;
  struct stat st;
  bool folder = ::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  size_t dot = name.rfind('.');
  if (!folder && dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2; n <= 9999; ++n) {
    std::string cand = sfmt("%s (%d)%s", stem, n, ext);
    if (!pathExists(joinPath(dir, cand))) return cand;
  }
  // All of 2 to 9999 are taken: the name comes back unchanged, still in use.
  return name;
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  // The result is 0 on success, otherwise an errno value.
  if (int e = renameIfFree(from, to)) {
    if (e == EEXIST) return fail(sfmt("%q already exists in this folder", baseName(to)));
    return fail(fsError("rename", from, e));
  }
  return {};
}

Result<CopyMoveOutcome> copyMoveItems(const CopyMoveSpec& spec, const ConflictAsker& ask, const Cancel& cancel,
                                      const std::function<void(const Progress&)>& progress) {
  Engine e(ask, cancel, progress);
  // Walks all sources before the first one is touched.
  e.prog.totalBytes = totalBytes(spec.items);
  CopyMoveOutcome out;
  for (const auto& item : spec.items) {
    std::string placed;
    auto r = e.run(item, spec.dest, spec.move, spec.renameOnCollision, placed);
    // Stops at the first failure; items already placed stay where they are.
    if (!r) return fail(Error("could not finish the operation: " + r.error().text(), r.error()));
    if (!placed.empty()) out.placed.push_back(placed);
    // Also catches a cancel that came while the item was finishing, so the next one is not begun.
    if (!*r || isCancelled(cancel)) {
      out.aborted = true;
      break;
    }
  }
  return out;
}

Result<DeleteOutcome> deleteItems(const std::vector<std::string>& items, bool permanent,
                                  const std::function<bool(const std::string&)>& askPermanent, const Cancel& cancel,
                                  const std::function<void(const Progress&)>& progress) {
  DeleteOutcome out;
  Progress prog;
  // Counts items, not bytes. Progress is told before each item, so three items show 0, 1 and 2 of
  // 3.
  prog.totalBytes = items.size();
  for (const auto& p : items) {
    if (isCancelled(cancel)) {
      out.aborted = true;
      return out;
    }
    prog.current = p;
    if (progress) progress(prog);
    ++prog.doneBytes;
    if (!permanent) {
      GFile* f = g_file_new_for_path(p.c_str());
      GError* err = nullptr;
      bool ok = g_file_trash(f, nullptr, &err);
      g_object_unref(f);
      if (ok) continue;
      std::string why = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      logf("INFO", "trash %s: %s", p, why);
      // Without an asker the answer is no. A refusal ends the whole run, not just this item, while
      // a yes falls through to the permanent removal below.
      if (!askPermanent || !askPermanent(p)) {
        out.aborted = true;
        return out;
      }
    }
    if (auto r = removeAll(p); !r)
      return fail(Error("could not finish the operation: " + r.error().text(), r.error()));
  }
  return out;
}

// askConflict compares the chosen label with these words, so a change here must be made there too.
// Without matching kinds there is nothing to replace or merge, and that choice is left out.
std::vector<std::string> conflictLabels(const ConflictQuestion& q) {
  if (q.sourceDir != q.targetDir) return {"Skip", "Keep both", "Cancel"};
  return {q.sourceDir ? "Merge" : "Replace", "Skip", "Keep both", "Cancel"};
}

namespace {

// A question from the worker, answered on the UI thread.
struct Exchange {
  // Guards question, answered and prog; done is atomic and is read without it.
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> question;  // set by the worker, run and cleared by the UI thread
  bool answered = false;
  Progress prog;
  std::atomic<bool> done{false};
};

ConflictReply askConflict(const ConflictQuestion& q) {
  auto labels = conflictLabels(q);
  std::string what = q.targetDir ? "A folder" : "A file";
  std::string msg = sfmt("%s named %q already exists in %s.", what, q.name, q.dest);
  auto c = chooseDialog(msg, labels, "Do the same for the other conflicts");
  ConflictReply r;
  if (!c) {
    logf("WARN", "conflict question: %s", c.error().text());
    return r;
  }
  // Closing the dialog without a choice gives the default reply, as does a dialog that failed.
  if (!*c) return r;
  const std::string& l = (*c)->label;
  r.forAll = (*c)->checked;
  if (l == "Replace" || l == "Merge") r.answer = ConflictAnswer::Replace;
  else if (l == "Skip") r.answer = ConflictAnswer::Skip;
  else if (l == "Keep both") r.answer = ConflictAnswer::KeepBoth;
  return r;
}

// Runs work on a worker thread; the UI thread answers its questions and shows progress.
template <class T>
Result<T> withProgress(const std::string& title, const std::function<Result<T>(Exchange&, const Cancel&)>& work) {
  auto ex = std::make_shared<Exchange>();
  Cancel cancel = newCancel();
  std::optional<Result<T>> result;
  // The worker uses this function's locals by reference, so there must be no return before the
  // join.
  std::thread worker([&, ex] {
    result = work(*ex, cancel);
    // Set after the result is stored; the wakeup then lets the waiting loop notice without sitting
    // out its timeout.
    ex->done = true;
    g_main_context_wakeup(nullptr);
  });
  // A program asked to quit stops the work as its Cancel button would.
  QuitScope quit([cancel] { cancel->cancel(); });
  // Covers a quit requested before the scope above was in place.
  if (uiQuitRequested()) cancel->cancel();
  auto start = std::chrono::steady_clock::now();
  GtkWidget* win = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* label = nullptr;
  while (!ex->done) {
    auto ready = [&] {
      if (ex->done) return true;
      std::lock_guard l(ex->mu);
      return bool(ex->question);
    };
    // The 100 ms limit lets the window appear and the bar move even when nothing wakes the loop.
    uiWaitFor(ready, std::chrono::milliseconds(100));
    std::function<void()> q;
    {
      std::lock_guard l(ex->mu);
      q = ex->question;
    }
    // Run with the lock released, as the user may take any time to answer. Only afterwards are the
    // question cleared and the answer flagged, together under the lock, so that it is not asked
    // twice.
    if (q) {
      ModalTime t;
      q();
      std::lock_guard l(ex->mu);
      ex->question = nullptr;
      ex->answered = true;
      ex->cv.notify_all();
      continue;
    }
    // Work done within a second shows no window.
    if (!win && haveDisplay() && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
      win = gtkLib().gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtkLib().gtk_window_set_title(gtkAs<GtkWindow>(win), title.c_str());
      gtkLib().gtk_window_set_default_size(gtkAs<GtkWindow>(win), 420, -1);
      gtkLib().gtk_window_set_keep_above(gtkAs<GtkWindow>(win), TRUE);
      gtkLib().gtk_window_set_position(gtkAs<GtkWindow>(win), GTK_WIN_POS_CENTER);
      GtkWidget* box = gtkLib().gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
      gtkLib().gtk_container_set_border_width(gtkAs<GtkContainer>(box), 12);
      label = gtkLib().gtk_label_new("");
      gtkLib().gtk_label_set_ellipsize(gtkAs<GtkLabel>(label), PANGO_ELLIPSIZE_MIDDLE);
      bar = gtkLib().gtk_progress_bar_new();
      GtkWidget* cancelBtn = gtkLib().gtk_button_new_with_label("Cancel");
      g_signal_connect(cancelBtn, "clicked", G_CALLBACK(+[](GtkButton*, gpointer c) {
                         static_cast<CancelState*>(c)->cancel();
                       }), cancel.get());
      // Returning TRUE stops GTK from destroying the window, so win, bar and label stay valid
      // until the worker has ended.
      g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer c) -> gboolean {
                         static_cast<CancelState*>(c)->cancel();
                         return TRUE;
                       }), cancel.get());
      gtkLib().gtk_box_pack_start(gtkAs<GtkBox>(box), label, FALSE, FALSE, 0);
      gtkLib().gtk_box_pack_start(gtkAs<GtkBox>(box), bar, FALSE, FALSE, 0);
      GtkWidget* row = gtkLib().gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtkLib().gtk_box_pack_end(gtkAs<GtkBox>(row), cancelBtn, FALSE, FALSE, 0);
      gtkLib().gtk_box_pack_start(gtkAs<GtkBox>(box), row, FALSE, FALSE, 0);
      gtkLib().gtk_container_add(gtkAs<GtkContainer>(win), box);
      gtkLib().gtk_widget_show_all(win);
    }
    if (win) {
      Progress p;
      {
        std::lock_guard l(ex->mu);
        p = ex->prog;
      }
      // File names may hold any bytes, but GTK labels need valid UTF-8.
      gtkLib().gtk_label_set_text(gtkAs<GtkLabel>(label), utf8Sanitize(baseName(p.current)).c_str());
      // With no total known the bar pulses, which also avoids dividing by zero.
      if (p.totalBytes) gtkLib().gtk_progress_bar_set_fraction(gtkAs<GtkProgressBar>(bar), double(p.doneBytes) / double(p.totalBytes));
      else gtkLib().gtk_progress_bar_pulse(gtkAs<GtkProgressBar>(bar));
    }
  }
  worker.join();
  if (win) gtkLib().gtk_widget_destroy(win);
  return std::move(*result);
}

// Called on the worker: hands the question to the UI thread and waits for its answer.
void onUiThread(Exchange& ex, std::function<void()> fn) {
  std::unique_lock l(ex.mu);
  // Cleared first, or the answer to an earlier question would end the wait at once.
  ex.answered = false;
  ex.question = std::move(fn);
  g_main_context_wakeup(nullptr);
  // Waiting releases the lock so that the UI thread can take the question. fn may refer to the
  // caller's locals, because the caller stays blocked here until it has run.
  ex.cv.wait(l, [&] { return ex.answered; });
}

}  // namespace

// Call it on the UI thread, which stays in the progress loop until the work ends; spec may
// therefore be held by reference.
Result<CopyMoveOutcome> copyMoveWithProgress(const CopyMoveSpec& spec) {
  std::string title = spec.move ? "Moving" : "Copying";
  return withProgress<CopyMoveOutcome>(title, [&](Exchange& ex, const Cancel& cancel) {
    ConflictAsker ask = [&](const ConflictQuestion& q) {
      ConflictReply r;
      onUiThread(ex, [&] { r = askConflict(q); });
      return r;
    };
    return copyMoveItems(spec, ask, cancel, [&](const Progress& p) {
      std::lock_guard l(ex.mu);
      ex.prog = p;
    });
  });
}

Result<DeleteOutcome> deleteWithProgress(const std::vector<std::string>& items, bool permanent) {
  return withProgress<DeleteOutcome>("Deleting", [&](Exchange& ex, const Cancel& cancel) {
    auto ask = [&](const std::string& p) {
      bool yes = false;
      onUiThread(ex, [&] {
        auto c = chooseDialog(sfmt("%q cannot be moved to the Trash.\n\nDelete it permanently?", baseName(p)),
                              {"Cancel", "Delete permanently"});
        // Only this explicit choice is a yes; a closed or failed dialog means no and ends the run.
        yes = c && *c && (*c)->label == "Delete permanently";
      });
      return yes;
    };
    // The bar counts items here: a delete's cost is in entries, not bytes.
    return deleteItems(items, permanent, ask, cancel, [&](const Progress& p) {
      std::lock_guard l(ex.mu);
      ex.prog = p;
    });
  });
}

}  // namespace mq
