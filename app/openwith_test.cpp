/*
 * Tests the "Open with" registration against a private home folder. Most tests change the
 * registration through applyAssociations, kxAssociate or refreshAssociations, then read the result
 * back from three places: the per-user registry store, the icons folder and the desktop entry.
 * TempHome has to be built before the store is opened or written, because HOME decides where all
 * of these lie. The number 93, repeated in several tests, is the size of the extension table, so a
 * change to the table has to be carried into them.
 */
#include "app/openwith.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "app/filetypes.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/proc.h"
#include "platform/desktop.h"
#include "platform/registry.h"

namespace mq {
namespace {

// A private home for the store, the icons and the desktop entry.
struct TempHome {
  std::string dir = *makeTempDir("openwith");
  // Initialised before the constructor body runs, so it holds the real HOME rather than the
  // temporary one. An unset HOME is remembered as "".
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  TempHome() {
    setenv("HOME", dir.c_str(), 1);
    // By desktop convention these two take precedence over HOME, so a value left from the session
    // would send configuration and data files outside the temporary folder.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  ~TempHome() {
    setenv("HOME", oldHome.c_str(), 1);
    (void)removeAll(dir);
  }
};

// Prefix of the per-user class keys: C + ".md" is the extension's own key, C + "Marrowquill.md"
// the key of the ProgID it points to.
const std::string C = "Software\\Classes\\";

TEST(OpenWith, PickingOneTypeWritesItsEntriesOnly) {
  TempHome h;
  Registry reg = Registry::user();
  // Only the first name survives: " .MD " is trimmed and lower-cased to ".md", ".xyz" is not in
  // the table, and "txt" lacks the dot the table's names carry.
  ASSERT_TRUE(applyAssociations({" .MD ", ".xyz", "txt"}));
  // The value's name carries the information and its data is empty. Comparing with "" still proves
  // that it exists, since a missing value comes back as no value at all.
  EXPECT_EQ(reg.value(C + ".md\\OpenWithProgids", "Marrowquill.md"), "");
  std::string icon = iconsDir() + "/md.ico";
  EXPECT_TRUE(isRegular(icon));
  EXPECT_EQ(reg.value(C + "Marrowquill.md\\DefaultIcon", ""), "\"" + icon + "\"");
  EXPECT_EQ(reg.value(C + "Marrowquill.md", ""), "Markdown (Marrowquill)");
  EXPECT_EQ(reg.value(C + "Marrowquill.md", "FriendlyTypeName"), "Markdown (Marrowquill)");
  auto cmd = reg.value(C + "Marrowquill.md\\shell\\open\\command", "");
  ASSERT_TRUE(cmd);
  // The tail is the closing quote of the program's path, a space and the quoted placeholder.
  // Without quotes around %1, a file name with spaces would arrive as several arguments.
  EXPECT_TRUE(cmd->ends_with("\" \"%1\"")) << *cmd;
  EXPECT_TRUE(reg.keyExists(C + ".md\\OpenWithList\\marrowquill.exe"));
  EXPECT_EQ(reg.value("Software\\Marrowquill\\Capabilities\\FileAssociations", ".md"), "Marrowquill.md");
  EXPECT_EQ(reg.value("Software\\RegisteredApplications", "Marrowquill"), "Software\\Marrowquill\\Capabilities");
  reg.read([](const RegTxn& t) {
    // SupportedTypes lists the whole table even with one type picked, while FileAssociations below
    // holds just the picked ones.
    EXPECT_EQ(t.valueNames(C + "Applications\\marrowquill.exe\\SupportedTypes").size(), 93u);
    EXPECT_EQ(t.valueNames("Software\\Marrowquill\\Capabilities\\FileAssociations"), std::vector<std::string>{".md"});
  });
  // No other extension has a value or an OpenWithList key of the program.
  reg.read([](const RegTxn& t) {
    for (const auto& x : allTableExts()) {
      if (x == ".md") continue;
      EXPECT_TRUE(t.valueNames(C + x + "\\OpenWithProgids").empty()) << x;
      EXPECT_FALSE(t.keyExists(C + x + "\\OpenWithList\\marrowquill.exe")) << x;
      EXPECT_FALSE(t.keyExists(C + "Marrowquill" + x)) << x;
    }
  });
  // "txt" without its dot is not a table extension.
  EXPECT_FALSE(reg.keyExists(C + ".txt"));
  EXPECT_FALSE(reg.keyExists(C + "Marrowquill.txt"));
  EXPECT_EQ(associatedExts(), std::set<std::string>{".md"});
  EXPECT_TRUE(isRegistered());

  auto entry = readFile(desktopEntryPath());
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("MimeType=text/markdown;"), std::string::npos) << *entry;
  EXPECT_TRUE(isRegular(desktopIconPath(".md", 256)));
  EXPECT_TRUE(isRegular(desktopIconPath(".md", 48)));
}

// Every extension has the MIME types of its kind (checked against the desktop in the e2e suite).
TEST(OpenWith, EveryExtensionHasTheTypesOfItsKind) {
  for (const auto& x : allTableExts()) {
    auto types = desktopMimeTypes(x);
    ASSERT_FALSE(types.empty()) << x;
    auto kind = std::string(typeByExt(x)->kind);
    const std::string& main = types[0];
    // The part before the slash, as "font" in "font/otf". Kinds outside the four below, such as
    // text, are not held to it, as their main type may have another top level.
    std::string top = main.substr(0, main.find('/'));
    if (kind == "image" || kind == "audio" || kind == "video" || kind == "font") {
      EXPECT_EQ(top, kind) << x;
    }
  }
  EXPECT_EQ(desktopMimeTypes(".otf"), std::vector<std::string>{"font/otf"});
  // The extension is also in use for video streams; here it has to map to the source code type
  // alone.
  EXPECT_EQ(desktopMimeTypes(".ts"), std::vector<std::string>{"text/x-typescript"});
  EXPECT_EQ(desktopMimeTypes(".vb"), std::vector<std::string>{"text/x-vbnet"});
  EXPECT_TRUE(desktopMimeTypes(".xyz").empty());
}

TEST(OpenWith, UnpickingKeepsForeignValues) {
  TempHome h;
  Registry reg = Registry::user();
  // Stands in for another program that already offers itself for .txt, with a value and a list key
  // beside the ones Marrowquill will write.
  ASSERT_TRUE(reg.update([](RegTxn& t) -> Status {
    t.setValues(C + ".txt\\OpenWithProgids", {{"Other.txt", ""}});
    t.createKey(C + ".txt\\OpenWithList\\other.exe");
    return {};
  }));
  ASSERT_TRUE(applyAssociations({".md", ".txt"}));
  EXPECT_EQ(reg.value(C + ".txt\\OpenWithProgids", "Marrowquill.txt"), "");
  // A second call replaces the selection instead of adding to it: .txt is missing from the list,
  // so its entries are withdrawn while .md keeps its own.
  ASSERT_TRUE(applyAssociations({".md"}));
  EXPECT_FALSE(reg.value(C + ".txt\\OpenWithProgids", "Marrowquill.txt"));
  EXPECT_FALSE(reg.keyExists(C + ".txt\\OpenWithList\\marrowquill.exe"));
  EXPECT_FALSE(reg.keyExists(C + "Marrowquill.txt"));
  EXPECT_EQ(reg.value(C + ".txt\\OpenWithProgids", "Other.txt"), "");
  EXPECT_TRUE(reg.keyExists(C + ".txt\\OpenWithList\\other.exe"));
  EXPECT_EQ(associatedExts(), std::set<std::string>{".md"});
  auto entry = readFile(desktopEntryPath());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->find("text/plain"), std::string::npos);
  EXPECT_FALSE(isRegular(desktopIconPath(".txt", 48)));
}

TEST(OpenWith, RegisterAllThenUnregister) {
  TempHome h;
  Registry reg = Registry::user();
  // Written beforehand because it shares its key with the Capabilities branch. Removal has to take
  // that branch and leave the key and this value.
  ASSERT_TRUE(reg.setValues("Software\\Marrowquill", {{"InstallFolder", "/opt/x"}}));
  ASSERT_TRUE(applyAssociations(allTableExts()));
  EXPECT_EQ(associatedExts().size(), 93u);
  EXPECT_TRUE(isRegular(iconsDir() + "/woff2.ico"));
  ASSERT_TRUE(removeAssociations());
  EXPECT_FALSE(isRegistered());
  EXPECT_TRUE(associatedExts().empty());
  EXPECT_FALSE(reg.keyExists("Software\\Marrowquill\\Capabilities"));
  EXPECT_TRUE(reg.keyExists("Software\\Marrowquill"));  // the key itself stays
  EXPECT_EQ(reg.value("Software\\Marrowquill", "InstallFolder"), "/opt/x");
  EXPECT_FALSE(reg.value("Software\\RegisteredApplications", "Marrowquill"));
  EXPECT_FALSE(reg.keyExists(C + "Marrowquill.md"));
  EXPECT_FALSE(pathExists(iconsDir()));
  EXPECT_FALSE(pathExists(desktopEntryPath()));
  EXPECT_FALSE(isRegular(desktopIconPath(".md", 48)));
}

TEST(OpenWith, AssociateSentencesAndTypes) {
  TempHome h;
  App app;
  EXPECT_EQ(*kxAssociate(app, {".md"}), "Marrowquill is now listed under \"Open with\" for 1 file type.");
  // The sentence counts what the page sent, before the table check.
  EXPECT_EQ(*kxAssociate(app, {".md", " .PNG ", ".nope"}), "Marrowquill is now listed under \"Open with\" for 3 file types.");
  Json types = kxTypes(app);
  ASSERT_EQ(types["types"].size(), 93u);
  EXPECT_TRUE(types["registered"]);
  for (const auto& t : types["types"]) {
    // Three names were sent but two are registered: " .PNG " counts as ".png" and ".nope" matches
    // nothing in the table.
    bool want = t["ext"] == ".md" || t["ext"] == ".png";
    EXPECT_EQ(t["associated"], want) << t["ext"];
  }
  // Index 13 is the fourteenth entry in table order. Comparing the dumped text pins the order of
  // the fields as well as their values.
  EXPECT_EQ(types["types"][13].dump(),
            R"({"ext":".json","kind":"text","label":"JSON","category":"Text and data","lang":"json","associated":false})");
  EXPECT_TRUE(pathExists(iconsDir() + "/png.ico"));
  EXPECT_EQ(*kxAssociate(app, {}), "Marrowquill is no longer listed under \"Open with\" for any file type.");
  EXPECT_FALSE(kxTypes(app)["registered"]);
  EXPECT_FALSE(pathExists(iconsDir()));
  EXPECT_FALSE(Registry::user().value("Software\\RegisteredApplications", "Marrowquill"));
}

TEST(OpenWith, FormerProgIDCountsAndIsReplaced) {
  TempHome h;
  Registry reg = Registry::user();
  // Sets up the former layout, in which one ProgID serves every type, under two program names.
  // Only the Marrowquill one counts as a registration, so .png is absent from the set expected
  // below.
  ASSERT_TRUE(reg.update([](RegTxn& t) -> Status {
    t.setValues(C + ".md\\OpenWithProgids", {{"Marrowquill.Document", ""}});
    t.setValues(C + "Marrowquill.Document", {{"", "old"}});
    t.setValues(C + "Applications\\marrowquill.exe", {{"FriendlyAppName", "Marrowquill"}});
    t.setValues(C + ".png\\OpenWithProgids", {{"Tessrow.Document", ""}});
    t.setValues(C + "Applications\\tessrow.exe", {{"FriendlyAppName", "Tessrow"}});
    return {};
  }));
  EXPECT_EQ(associatedExts(), std::set<std::string>{".md"});
  refreshAssociations(false);  // not the installed copy: nothing changes
  EXPECT_TRUE(reg.keyExists(C + "Marrowquill.Document"));
  // Picks up .md through the old ProgID and writes it again under its own, then clears the old
  // keys of both names.
  refreshAssociations(true);
  EXPECT_FALSE(reg.keyExists(C + "Marrowquill.Document"));
  EXPECT_FALSE(reg.value(C + ".md\\OpenWithProgids", "Marrowquill.Document"));
  EXPECT_EQ(reg.value(C + ".md\\OpenWithProgids", "Marrowquill.md"), "");
  EXPECT_FALSE(reg.value(C + ".png\\OpenWithProgids", "Tessrow.Document"));
  EXPECT_FALSE(reg.keyExists(C + "Applications\\tessrow.exe"));
}

TEST(OpenWith, RefreshNeedsARegistration) {
  TempHome h;
  // With nothing registered a refresh must do nothing, or starting the program would register it
  // without being asked.
  refreshAssociations(true);
  EXPECT_FALSE(isRegistered());
  EXPECT_FALSE(pathExists(desktopEntryPath()));
}

TEST(OpenWith, InstalledCopy) {
  TempHome h;
  EXPECT_FALSE(runningInstalledCopy());
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string exe(buf, size_t(n));
  // The stored folder ends in a slash while the program's own folder is cut before it, so the
  // comparison has to accept both spellings.
  ASSERT_TRUE(Registry::user().setValues("Software\\Marrowquill", {{"InstallFolder", exe.substr(0, exe.rfind('/')) + "/"}}));
  EXPECT_TRUE(runningInstalledCopy());
}

TEST(OpenWith, RegisterAndUnregisterSwitches) {
  const char* bin = getenv("MQ_BIN_DIR");
  std::string exe = bin ? std::string(bin) + "/marrowquill" : "";
  if (exe.empty() || !isRegular(exe)) GTEST_SKIP() << "the marrowquill program is not built (MQ_BIN_DIR)";
  TempHome h;
  // The child gets the XDG folders spelled out as their usual places under HOME. This process has
  // them unset and falls back to the same places, so both work on one store.
  std::vector<std::string> env = {"HOME=" + h.dir, "XDG_CONFIG_HOME=" + h.dir + "/.config",
                                  "XDG_DATA_HOME=" + h.dir + "/.local/share"};
  auto r = runProcess({.argv = {exe, "-quiet", "-register"}, .env = env, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->errTail;
  EXPECT_EQ(associatedExts().size(), 93u);
  auto entry = readFile(desktopEntryPath());
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Exec=" + desktopExec(exe)), std::string::npos) << *entry;
  EXPECT_EQ(Registry::user().value(C + "Marrowquill.pdf\\shell\\open\\command", ""), "\"" + exe + "\" \"%1\"");
  // Other spellings than in the first run, on purpose: slash or double dash, and upper case, must
  // work like "-quiet" and "-register".
  r = runProcess({.argv = {exe, "/Q", "--UNREGISTER"}, .env = env, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->errTail;
  EXPECT_TRUE(associatedExts().empty());
  EXPECT_FALSE(isRegistered());
  EXPECT_FALSE(pathExists(desktopEntryPath()));
  EXPECT_FALSE(pathExists(iconsDir()));
}

TEST(OpenWith, UnwritableIconFallsBackToTheProgramIcon) {
  TempHome h;
  // A file where the icons folder should be: no icon can be written.
  ASSERT_TRUE(mkdirAll(localDir()));
  ASSERT_TRUE(writeFile(iconsDir(), "not a folder"));
  EXPECT_EQ(iconPath(".md"), "");
  ASSERT_TRUE(applyAssociations({".md"}));
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // The fallback names the running program itself, quoted, followed by icon index 0, in place of a
  // path to an .ico file.
  EXPECT_EQ(Registry::user().value(C + "Marrowquill.md\\DefaultIcon", ""), "\"" + std::string(buf, size_t(n)) + "\",0");
}

TEST(OpenWith, IconPath) {
  TempHome h;
  EXPECT_EQ(iconPath(".JPEG"), iconsDir() + "/jpeg.ico");
  // Here a name without its dot is accepted, unlike in applyAssociations, and both spellings of
  // the type carry the same picture.
  EXPECT_EQ(*readFile(iconsDir() + "/jpeg.ico"), *readFile(iconPath("jpg")));
  EXPECT_EQ(iconPath(".exe"), "");
}

}  // namespace
}  // namespace mq
