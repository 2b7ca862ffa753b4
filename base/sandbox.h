// The one launcher that keeps an outside program (LibreOffice, ImageMagick, ffmpeg) from the
// user's files: bubblewrap shows it the system's folders read-only, the files and folders of its
// run, a private /tmp and no network, in namespaces of its own that end with it. Whether the system
// allows that is asked once; where it does not, the program gets a network namespace of its own
// (unshare), else runs as it is, and the log says so once. Callers learn what was given, so an
// engine that cannot be kept from the user's files can refuse what would reach them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/proc.h"

namespace mq {

enum class sandboxLevel {
  None,         // the program sees what the user sees
  NetworkOnly,  // no network, but the user's files
  Full,         // the system's folders, its own files, nothing else
};

struct sandboxMount {
  std::string host;    // a file or folder of this system
  std::string inside;  // where the program sees it; "" is the same path
  bool writable = false;
};

struct sandboxView {
  // In order: a mount inside another comes after it. A file or folder mounted inside a writable
  // folder needs an entry of that name there; one is made (an empty file or folder) when missing.
  std::vector<sandboxMount> mounts;
  // HOME and TMPDIR inside; "" is the sandbox's own /tmp.
  std::string home;
};

// What this system allows, asked once (the first call runs the probes).
sandboxLevel sandboxAvailable();
// Why the programs run without their full sandbox here, in a few words; "" when they have it.
std::string sandboxShortfall();

// Puts spec's program inside the sandbox the system allows, showing it view: the argument list is
// replaced by the launcher's, the extra environment and working folder move inside (the program
// sees only PATH, HOME, TMPDIR, the locale and spec.env). Returns the level given. An error only
// when a mount cannot be prepared (its entry in a writable folder cannot be made).
Result<sandboxLevel> sandboxWrap(ProcSpec& spec, const sandboxView& view);

// Tests only: answer as if the system allowed no more than level (nothing: the real answer), and
// folders that every full sandbox also shows read-write (where a fake engine leaves its marks).
void sandboxLimitForTest(std::optional<sandboxLevel> level);
void sandboxShowAlsoForTest(std::vector<std::string> folders);

}  // namespace mq
