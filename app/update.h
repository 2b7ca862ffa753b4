// The update check: the feed on the update server, the verified download of a newer release into the
// updates folder, and the install of an installed copy by a detached script that swaps the folders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace mq {

struct App;

// The feed: one JSON object.
struct release {
  std::string Version;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Published;
  std::string Notes;
};

// What the page is told by the hook updateState; path stays in the program.
struct updateState {
  bool Checked = false;
  std::string Current;
  bool Available = false;
  std::string Version, Notes, Published;
  bool Ready = false;
  bool Installed = false;
  std::string Error;
  std::string Failed;
  std::string path;    // the verified archive
  std::string sha256;  // its published digest
};
Json updateJson(const updateState& s);

// The build's update server: its host name, web address and download page.
std::string updateHost();
std::string updateWeb();
std::string updateDownloadPage();
// The built-in feed's address, and the one in use (MARROWQUILL_UPDATE_FEED, trimmed, when set).
std::string builtinFeedURL();
std::string feedURL();

std::array<int64_t, 3> versionParts(std::string_view v);
bool newerVersion(std::string_view a, std::string_view b);

// Checks a feed's body; builtin: it came from the built-in address (its installer must be https).
Result<release> parseRelease(std::string_view body, bool builtin);
Result<release> fetchRelease();
// The verified release archive in the updates folder; limit caps the download (tests lower it).
Result<std::string> downloadRelease(App& app, const release& r, uint64_t limit = 314572800);
Result<std::string> fileSHA256(const std::string& path);
bool installedCopy();
std::string updatesDir(const App& app);
// The failure record "failed.json" for that version when it is recent (24 hours; an unreadable
// time counts as recent); now is Unix seconds (0: the clock).
std::optional<Json> lastUpdateFailure(App& app, const std::string& version, int64_t now = 0);
// Whether an "apply.lock" of that modification time (Unix seconds) still holds at now.
bool lockHolds(int64_t lockMtime, int64_t now);
// Unpacks a release archive into dir (made here): regular files and folders only, modes kept, at
// most maxTotal bytes; absolute names, "..", links and devices are refused; an executable
// "marrowquill" must be at its top. On failure dir is removed.
Status unpackRelease(const std::string& archive, const std::string& dir, uint64_t maxTotal = uint64_t(1) << 30);

void checkUpdate(App& app);
void notifyUpdate(App& app, const updateState& s);
void startUpdateCheck(App& app);
updateState lastUpdateState();

bool kxCheckUpdate(App& app);
Json kxUpdateState(App& app);
Result<bool> kxInstallUpdate(App& app);

}  // namespace mq
