// The sidebar's file operations, the file clipboard and the desktop's verbs as bound functions.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace mq {

struct App;

Result<Json> kxFoCopy(App& app, std::vector<std::string> paths, std::string dest);
Result<Json> kxFoMove(App& app, std::vector<std::string> paths, std::string dest);
Result<Json> kxFoDelete(App& app, std::vector<std::string> paths, bool permanent);
Result<std::string> kxFoRename(App& app, std::string path, std::string name);
Result<std::string> kxFoNewFolder(App& app, std::string dir, std::string name);
Result<std::string> kxFoNewFile(App& app, std::string dir, std::string name, std::string content);
Json kxFoExists(App& app, std::vector<std::string> paths);
Json kxFoStat(App& app, std::vector<std::string> paths);
Result<std::string> kxFoZip(App& app, std::vector<std::string> paths, std::string out);
Result<bool> kxFoClipboardSet(App& app, std::vector<std::string> paths, bool cut);
Result<Json> kxFoClipboardGet(App& app);
Result<Json> kxFoPaste(App& app, std::string dest);
Result<bool> kxFoShare(App& app, std::vector<std::string> paths);
Result<bool> kxFoProperties(App& app, std::vector<std::string> paths);
Result<bool> kxFoOpenWith(App& app, std::string path);
Json kxFoSendToList(App& app);
Result<bool> kxFoSendTo(App& app, std::vector<std::string> paths, std::string entry);
Result<bool> kxFoShellMenu(App& app, std::vector<std::string> paths, int64_t x, int64_t y);

// The ZIP of the items at zipPath, written beside it first and renamed into place.
Status zipItems(const std::vector<std::string>& items, const std::string& zipPath);

}  // namespace mq
