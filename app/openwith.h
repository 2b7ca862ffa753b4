// "Open with" registration: the per-user registry entries for the picked file types, their icons,
// and the desktop entry that lists the program for those types.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/json.h"

namespace mq {

// Registers the program for exactly these extensions (trimmed, lower-cased, table ones only) and
// withdraws it from every other; with none left it removes the whole registration.
Status applyAssociations(const std::vector<std::string>& exts);
// Removes every trace of the registration and the icons folder. Never fails.
Status removeAssociations();
bool isRegistered();
// Table extensions whose OpenWithProgids holds the program's ProgID (or the former single one).
std::set<std::string> associatedExts();
// Renews an existing registration of the installed copy (run once on a background task at start).
void refreshAssociations();
void refreshAssociations(bool installedCopy);
// The running copy is the installed one: its folder is the store's InstallFolder under
// Software\Marrowquill, or the per-user programs folder.
bool runningInstalledCopy();

std::string iconsDir();
// Writes the carried icon of the extension into the icons folder; its path, or "" when none.
std::string iconPath(std::string_view ext);
Status openDefaultApps();

// The MIME types a desktop gives real files of this table extension (with its dot), the main one
// first; none for another extension.
std::vector<std::string> desktopMimeTypes(std::string_view ext);

// Every extension of the table, in table order, with its dot.
std::vector<std::string> allTableExts();

Json kxTypes(App& app);
Result<std::string> kxAssociate(App& app, std::vector<std::string> exts);
Result<bool> kxDefaultApps(App& app);

}  // namespace mq
