// The one place that decides how an outside program (LibreOffice, ImageMagick, ffmpeg, ffprobe) is
// kept from the user's files. Where the system allows it, bubblewrap shows the program the system's
// folders read-only, its input read-only, its own folders, a private /tmp and no network, in
// namespaces of its own that end with it. Where bubblewrap is refused, Landlock (Linux 6.2 and
// later, no privileges needed) holds the program to reading the system's folders and its input and
// to writing its own folders, with a network namespace of its own where the system allows one. Only
// where neither can be had does the engine's rule for that case apply (the table in sandbox.cpp).
// Wherever bubblewrap is not used, a filter of system calls refuses the program's sockets of the
// network, and Unix sockets to the programs that need none (Landlock does not hold a socket that
// has a path). What the system allows is asked once per run; bubblewrap's "yes" is kept per
// version of it, in the cache folder. The log says once which confinement the engines run under.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/proc.h"

namespace mq {

enum class sandboxLevel {
  None,         // the program sees what the user sees
  NetworkOnly,  // no network, but the user's files
  Landlock,     // the kernel keeps it to the system's folders, its input and its own folders
  Full,         // bubblewrap: the system's folders, its own files, nothing else
};

enum class engineKind { Office, Magick, Ffmpeg, Ffprobe };

// What an engine does where neither bubblewrap nor Landlock keeps it from the user's files.
enum class unconfinedRule {
  Run,           // it runs: it reads what it is named, through its own allow-lists
  CopyInput,     // it reads a copy of its input, so nothing it writes can reach the user's file
  RefuseLinked,  // a document that links other files is refused (the engine's caller looks)
};

// One row of the table. Every engine sees the system's folders and its own program read-only and
// its input read-only, always.
struct enginePolicy {
  engineKind kind;
  const char* name;        // as the log and the messages name it
  const char* writes;      // what it may write, in words
  bool writesOutput;       // a file or folder of the user's (its output), besides folders of ours
  bool network;            // whether it may reach the network
  unconfinedRule unconfined;
  // Whether it makes Unix sockets (where bubblewrap is not used, every other engine is refused them).
  bool unixSockets = false;
  // Under Landlock only (bubblewrap gives it a /tmp of its own and hides /var): folders of its
  // package outside the system's it reads, and whether it makes and removes the socket by which
  // its instances find each other in /tmp (where LibreOffice always puts it), without reading or
  // writing anything there. That socket is its owner's alone whatever the umask: the engine runs
  // under the umask 077, and what it writes for the user is given the user's mode when it is moved.
  std::span<const char* const> packageData = {};
  bool socketInTmp = false;
};
const enginePolicy& enginePolicyOf(engineKind kind);

// The files of one run, as its engine is to see them.
struct engineFiles {
  // A folder of ours for the run; the names given below (inputAt, the outputs' names) lie in it.
  std::string work{};
  // The file it reads, the user's or ours: shown read-only at inputAt, or at its own path when
  // inputAt is empty (then it must be ours, in work, and outside every writable folder).
  std::string input{};
  std::string inputAt{};
  // Folders of ours it writes: work itself, folders in it, the conversion's temporary folder.
  std::vector<std::string> writable{};
  // A file or folder of the user's it writes (there already), and the name it is given for it.
  std::vector<std::pair<std::string, std::string>> outputs{};
  // HOME and TMPDIR; "" is work.
  std::string home{};
  // The most bytes each file it writes may hold (engineWriteLimit); 0: no bound. The kernel stops it
  // there, and the run says so (ProcResult::fileLimitPassed).
  int64_t writeLimit = 0;
};

// The bound on every file an engine writes for the conversion this thread runs: its output limit
// (base/outlimit), or where no conversion's limit is held here, the limit for the file source.
int64_t engineWriteLimit(const std::string& source);
// An engine's run stopped by that bound, in the output limit's words; the thread's limit counts as
// passed from then on.
Error engineWriteLimitError(const std::string& source);

// What this system allows, asked once (the first call asks).
sandboxLevel sandboxAvailable();
// Why the engines run without bubblewrap here (and without Landlock, when they lack that too), in a
// few words; "" when they have bubblewrap.
std::string sandboxShortfall();
// Whether the engines are kept from the user's files here (bubblewrap or Landlock).
bool sandboxKeepsFiles();

// Why this system refuses an ordinary program the user namespaces that Chromium's sandbox (and
// bubblewrap) are made of, and what the user can do about it; nothing when it allows them.
struct namespaceRefusal {
  std::string why;     // "AppArmor keeps programs from making user namespaces (…)"
  std::string remedy;  // "run sudo sysctl -w …", to follow "to let it start, "
};
std::optional<namespaceRefusal> userNamespacesRefused();

// Puts spec's program in its confinement, showing it files as its row of the table says: the
// argument list, the environment (the program sees only PATH, HOME, TMPDIR, the locale and
// spec.env), the working folder and the bound on what it writes (with the places watched for it) are
// set for the level given, which is returned. Makes the names
// in work (a mount point, a link, or a copy of the input where the rule asks for one). An error when
// the files are not as described or a name cannot be made: the program is then not to run.
Result<sandboxLevel> engineConfine(engineKind kind, ProcSpec& spec, const engineFiles& files);

// Tests only: answer as if the system allowed no more than level (nothing: the real answer), and
// folders that every confinement also lets write (where a fake engine leaves its marks).
void sandboxLimitForTest(std::optional<sandboxLevel> level);
void sandboxShowAlsoForTest(std::vector<std::string> folders);
// Tests only: the trial of bubblewrap asked of the program tool (a stand-in) within limit, as a
// start asks it: "yes", or why the engines do without it.
std::string sandboxAskBubblewrapForTest(const std::string& tool, std::chrono::milliseconds limit);

}  // namespace mq
