/*
 * Cuts a selection out of a captured picture and puts finished files into a folder under names
 * that do not replace an existing entry. cropSel copies the selected box and, for an outline, has
 * maskPolygon clear what lies outside it. Files take one route: writeNoReplace and
 * moveIntoNoReplace first get a temporary, set its mode, then hand it to commitNoReplace, which
 * tries numbered names until a move is accepted. saveShot joins the choice of folder, the dated
 * name and writeNoReplace; clipboardImage is a separate way out for a picture.
 */
#include "capture/snipsave.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/ourtemp.h"
#include "base/path.h"
#include "base/str.h"
#include "media/image_codecs.h"
#include "platform/clipboard.h"
#include "platform/opener.h"

namespace mq {

Result<picture> cropSel(const picture& capture, int x, int y, int w, int h, const std::vector<snipPoint>& points) {
  const bool outline = points.size() >= 3;
  // Wide integers: a rectangle near the int limits must not wrap.
  long long l, t, r, b;
  if (outline) {
    double minX = points[0].first, maxX = minX, minY = points[0].second, maxY = minY;
    for (const auto& [px, py] : points) {
      if (!std::isfinite(px) || !std::isfinite(py)) return fail("nothing is selected");
      minX = std::min(minX, px), maxX = std::max(maxX, px);
      minY = std::min(minY, py), maxY = std::max(maxY, py);
    }
    // Converting a double beyond the range of long long is undefined, and a finite point may be as
    // large as 1e300, so the value is limited first.
    auto clampLL = [](double v) { return (long long)std::clamp(v, -1e15, 1e15); };
    // Rounded outwards so that no touched pixel is lost: x from 2.4 to 6.2 gives l = 2 and r = 7,
    // five columns.
    l = clampLL(std::floor(minX)), t = clampLL(std::floor(minY));
    r = clampLL(std::ceil(maxX)), b = clampLL(std::ceil(maxY));
  } else {
    long long x2 = (long long)x + w, y2 = (long long)y + h;
    l = std::min<long long>(x, x2), r = std::max<long long>(x, x2);
    t = std::min<long long>(y, y2), b = std::max<long long>(y, y2);
  }
  l = std::max<long long>(l, 0), t = std::max<long long>(t, 0);
  r = std::min<long long>(r, capture.w), b = std::min<long long>(b, capture.h);
  // Tested after the clipping, so one check covers an empty selection and one wholly outside: x =
  // 20, w = 5 on a width of 10 leaves l = 20 and r = 10.
  if (l >= r || t >= b) return fail("nothing is selected");
  const int cw = int(r - l), ch = int(b - t);
  picture out = picture::unset(cw, ch);
  for (int i = 0; i < ch; ++i) std::memcpy(out.row(i), capture.row(int(t) + i) + size_t(l) * 4, size_t(cw) * 4);
  // The outline stays in capture coordinates, so the mask needs the box's corner after clipping,
  // not the outline's own minimum.
  if (outline) maskPolygon(out, points, int(l), int(t));
  return out;
}

void maskPolygon(picture& p, const std::vector<snipPoint>& points, int ox, int oy) {
  const size_t n = points.size();
  std::vector<double> xs;
  std::vector<uint8_t> inside(size_t(std::max(p.w, 0)));
  for (int i = 0; i < p.h; ++i) {
    const double y = double(oy) + i + 0.5;
    xs.clear();
    for (size_t j = 0; j < n; ++j) {
      const auto& [x0, y0] = points[j];
      const auto& [x1, y1] = points[(j + 1) % n];
      // Half-open in y: a corner shared by two edges that both run on downwards counts once, and a
      // level edge matches neither case, so y1 - y0 is never zero in the division.
      if ((y >= y0 && y < y1) || (y >= y1 && y < y0)) xs.push_back((y - y0) / (y1 - y0) * (x1 - x0) + x0);
    }
    std::sort(xs.begin(), xs.end());
    std::fill(inside.begin(), inside.end(), 0);
    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
      // Pixel m has its centre at ox + m + 0.5. Crossings at 0 and 3.5 with ox = 0 give from = 0
      // and to = 3, so a centre right on a crossing is kept.
      double from = std::max(std::ceil(xs[k] - 0.5 - ox), 0.0);
      double to = std::min(std::floor(xs[k + 1] - 0.5 - ox), double(p.w - 1));
      if (!(from <= to)) continue;  // also a crossing that is not a number
      for (long m = long(from); m <= long(to); ++m) inside[size_t(m)] = 1;
    }
    uint8_t* row = p.row(i);
    for (int m = 0; m < p.w; ++m)
      if (!inside[size_t(m)]) std::memset(row + size_t(m) * 4, 0, 4);
  }
}

std::string stampName(std::string_view prefix, std::time_t t, std::string_view ext) {
  struct tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string s(prefix);
  s += ' ';
  s += stamp;
  s += '.';
  s += ext;
  return s;
}

std::string numberedName(std::string_view name, long n) {
  if (n <= 1) return std::string(name);
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot in a directory part starts no extension: dir.d/name has its last dot before the slash,
  // so the number goes at the end.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) dot = name.size();
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

namespace {

// The first number whose name is free in dir now (1 is the plain name).
long freeNumber(const std::string& dir, std::string_view name) {
  for (long n = 1;; ++n) {
    struct stat st;
    if (::lstat(joinPath(dir, numberedName(name, n)).c_str(), &st) != 0) return n;
  }
}

}  // namespace

std::string freeName(const std::string& dir, std::string_view name) {
  return joinPath(dir, numberedName(name, freeNumber(dir, name)));
}

namespace {

// rename without replacing; where the file system lacks it, a hard link refuses an existing name too.
int moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  // These codes say the flag or the call is not supported; another code, EEXIST among them, is the
  // real answer and goes back to the caller.
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Result<std::string> commitNoReplace(const std::string& tmp, const std::string& dir, std::string_view name) {
  // No check first: the move itself refuses a taken name, so a file made meanwhile is never replaced.
  for (long n = 1;; ++n) {
    std::string path = joinPath(dir, numberedName(name, n));
    int e = moveNoReplace(tmp, path);
    if (e == 0) return path;
    // EEXIST alone moves on to the next number; another error, such as a missing tmp, would come
    // back for each number and the loop would not end.
    if (e != EEXIST) return fail(sysError("rename " + tmp + " " + path, e));
  }
}

Result<std::string> writeNoReplace(const std::string& dir, std::string_view name, std::string_view bytes) {
  // A temporary of ours, claimed and noted, so a killed save leaves nothing after the next start.
  auto tmp = createTempIn(dir);
  if (!tmp) return fail(tmp.error());
  const int fd = tmp->fd();
  if (int e = fdWriteAll(fd, bytes)) return fail(sysError("write " + tmp->path(), e));
  // Mode and sync come before the move, so the final name first appears on a file with its full
  // contents and its final mode.
  if (::fchmod(fd, userFileMode()) != 0) return fail(sysError("chmod " + tmp->path(), errno));
  if (::fsync(fd) != 0) return fail(sysError("sync " + tmp->path(), errno));
  auto path = commitNoReplace(tmp->path(), dir, name);
  if (path) tmp->keep();
  return path;
}

Result<std::string> moveIntoNoReplace(const std::string& from, const std::string& dir, std::string_view name) {
  auto tmp = moveIntoTemp(from, dir);
  if (!tmp) return fail(tmp.error());
  // What was moved kept the mode its writer gave it (private in a work folder); it is the user's now.
  if (::chmod(tmp->path().c_str(), userFileMode()) != 0) return fail(sysError("chmod " + tmp->path(), errno));
  auto path = commitNoReplace(tmp->path(), dir, name);
  if (path) tmp->keep();
  return path;
}

std::string knownFolder(const std::string& xdg, std::string_view fallback) {
  if (!xdg.empty()) return xdg;
  std::string home = homeDir();
  if (!home.empty()) return joinPath(home, fallback);
  return joinPath(tempBase(), fallback);
}

std::string defaultSnipDir() {
  return joinPath(joinPath(knownFolder(userPicturesDir(), "Pictures"), "Marrowquill"), "Screenshots");
}

std::string defaultRecDir() {
  return joinPath(joinPath(knownFolder(userVideosDir(), "Videos"), "Marrowquill"), "Recordings");
}

Result<std::string> saveShot(std::string_view dir, std::string_view png, std::time_t now) {
  std::string folder(trimSpace(dir));
  if (folder.empty()) folder = defaultSnipDir();
  if (auto made = mkdirAll(folder, 0755); !made) return fail(errorf("cannot use the folder %s: %w", folder, made.error()));
  return writeNoReplace(folder, stampName("Screenshot", now, "png"), png);
}

Status clipboardImage(const picture& p, const std::string& png) {
  ClipPicture pic;
  // png is taken as the encoding of p: the two are not compared, and the bitmap is made from p
  // alone.
  pic.png = png;
  pic.bmp = bmpFileOf(dibBytes(p));
  if (!clipboardSetPicture(pic)) return fail("could not put the picture on the clipboard");
  return {};
}

}  // namespace mq
