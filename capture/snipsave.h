// Saving a snip: cutting the selection out of the frozen screen, the dated file names that never
// overwrite, the default folders and the clipboard copy. kxSnipSave (with the snip session) builds on
// these.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "media/image.h"

namespace mq {

using snipPoint = std::pair<double, double>;

// The selection in capture pixels: a rectangle whose w and h may be negative, or, with 3 or more
// points, the closed outline through them (the rectangle then does not count).
Result<picture> cropSel(const picture& capture, int x, int y, int w, int h, const std::vector<snipPoint>& points);

// Clears every pixel outside the outline (even-odd, sampled at pixel centres; a centre on a
// crossing is inside). (ox, oy) is the capture position of the picture's top-left pixel.
void maskPolygon(picture& p, const std::vector<snipPoint>& points, int ox, int oy);

// prefix + " " + local "YYYY-MM-DD HHMMSS" + "." + ext (one leading "." of ext is dropped).
std::string stampName(std::string_view prefix, std::time_t t, std::string_view ext);

// The name with " (n)" before its extension; n = 1 gives the name itself.
std::string numberedName(std::string_view name, long n);

// The first path in dir for the name that names nothing yet: the name, then "(2)", "(3)"... (on
// past 999, so the answer is always free when it is checked).
std::string freeName(const std::string& dir, std::string_view name);

// Moves the file tmp into dir under the name, never over an existing entry: when another file took
// a name between the check and the move, the next number is taken. The final path comes back.
Result<std::string> commitNoReplace(const std::string& tmp, const std::string& dir, std::string_view name);

// Writes bytes under a free numbered form of the name in dir, whole or not at all. The file is the
// user's: its mode follows the umask (userFileMode).
Result<std::string> writeNoReplace(const std::string& dir, std::string_view name, std::string_view bytes);
// The file at from becomes a new file of the user's in dir under a free numbered form of the name,
// moved when it can be, else copied through the kernel (from then stays); never over an existing entry.
Result<std::string> moveIntoNoReplace(const std::string& from, const std::string& dir, std::string_view name);

// The user folder given by the desktop (xdg-user-dir's answer; "" when unset), else home/fallback,
// else the temporary folder/fallback.
std::string knownFolder(const std::string& xdg, std::string_view fallback);
// Pictures/Marrowquill/Screenshots and Videos/Marrowquill/Recordings; not created here.
std::string defaultSnipDir();
std::string defaultRecDir();

// The screenshot on the clipboard: image/png and image/bmp (file header + the 32-bit bitmap).
Status clipboardImage(const picture& p, const std::string& png);

// Writes the screenshot's PNG as "Screenshot <date> <time>.png" (numbered when taken) into dir with
// its surrounding blanks removed, or into defaultSnipDir() when that leaves nothing; the folder and
// its parents are created. The written path comes back.
Result<std::string> saveShot(std::string_view dir, std::string_view png, std::time_t now);

}  // namespace mq
