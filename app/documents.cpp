/*
 * Loads, renders and saves the documents that the page names by path. Loading, checking and saving
 * refuse a path that is not absolute, while rendering goes on without a base folder. The
 * modification string ties these steps together: the page gets it on loading and sends it back on
 * saving, where saveOver compares it with the file on disk, backs that version up, writes the new
 * one and loads it again for the next string.
 */
#include "app/documents.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/fileinfo.h"
#include "app/filetypes.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "docmodel/markdown_render.h"

namespace mq {

Result<Json> kxLoad(App&, std::string path) {
  auto p = cleanAbs(path);
  if (!p) return fail(p.error());
  auto f = loadFile(*p);
  if (!f) return fail(f.error());
  return fileInfoJson(*f);
}

Result<std::string> kxMod(App&, std::string path) {
  auto p = cleanAbs(path);
  if (!p) return fail(p.error());
  struct stat st;
  // Empty text instead of an error lets the page tell a file that is gone from a path that is
  // wrong.
  if (::stat(p->c_str(), &st) != 0) return std::string();
  return modString(st);
}

std::string kxRender(App&, std::string markdown, std::string docPath) {
  auto p = cleanAbs(docPath);
  return renderMarkdown(markdown, p ? dirName(*p) : std::string());
}

Result<Json> kxSave(App& app, std::string path, std::string content, std::string expectedMod, bool force) {
  auto p = cleanAbs(path);
  if (!p) return fail(p.error());
  const std::string& target = *p;
  if (!isTextKind(kindOf(target))) return fail("only Markdown, text and HTML files can be edited here");
  // Content of exactly kMaxTextBytes is still accepted.
  if (int64_t(content.size()) > kMaxTextBytes) return fail("content is too large to save");

  // The version the page edited is gone from its place (deleted or moved): a save would make a new
  // file of the old name without a word. The page asks first and comes back with force.
  if (!force && !expectedMod.empty()) {
    struct stat st;
    // lstat does not follow links, so a link with a missing target counts as present. Failures
    // other than ENOENT are left for saveOver to report.
    if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
      Json r = Json::object();
      r["conflict"] = false;
      r["gone"] = true;
      r["file"] = fileInfoJson(FileInfo{});
      return r;
    }
  }
  auto saved = saveOver(app, target, content, expectedMod, force);
  if (!saved) return fail(saved.error());
  Json r = Json::object();
  r["conflict"] = !*saved;
  // No record means a conflict: nothing was written, and the reply carries a blank file.
  if (!*saved) {
    r["file"] = fileInfoJson(FileInfo{});
    return r;
  }
  (*saved)->content.clear();
  r["file"] = fileInfoJson(**saved);
  return r;
}

Result<std::optional<FileInfo>> saveOver(App& app, const std::string& target, std::string_view bytes,
                                         const std::string& expectedMod, bool force, bool makeBackups) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail("that is a folder: " + target);
    // The backup would wait on a pipe or device for ever; only files are replaced.
    if (!S_ISREG(st.st_mode)) return fail("that is not a regular file: " + target);
    // An empty expectedMod gives nothing to compare and cannot conflict. Leaving here, ahead of
    // the backup, keeps the disk as it was.
    if (!expectedMod.empty() && expectedMod != modString(st) && !force) return std::optional<FileInfo>();
    if (makeBackups)
      if (auto m = mkdirPrivate(app.backupsDir(), app.cfgDir); !m) return fail(m.error());
    // Has to succeed before the write, so that a failure leaves the old version in place.
    if (auto b = backup(app.backupsDir(), target); !b) return fail(errorf("backup failed: %w", b.error()));
  } else if (errno != ENOENT) {
    // Only a missing file goes on as a new one. After any other failure there may be a file that
    // would be replaced without a backup.
    return fail(sysError("stat " + target, errno));
  }

  if (auto st2 = mkdirAll(dirName(target), 0755); !st2) return fail(st2.error());
  if (auto w = atomicWrite(target, bytes); !w) return fail(w.error());

  // Read again so that the record has the modification string of the file just written.
  auto f = loadFile(target);
  if (!f) return fail(f.error());
  return std::optional<FileInfo>(std::move(*f));
}

}  // namespace mq
