#include "platform/dialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/folders.h"

namespace mq {
namespace {

std::vector<std::string> names(const std::vector<DialogFilter>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.name);
  return out;
}

TEST(Dialogs, TheFilterOfTheNamesKindComesFirst) {
  const std::vector<DialogFilter> save = {{"Markdown", {"*.md"}}, {"Text", {"*.txt"}}, {"All files", {"*"}}};
  using V = std::vector<std::string>;
  struct Row {
    const char* name;
    V order;
  };
  const Row rows[] = {
      {"notes.txt", {"Text", "Markdown", "All files"}},
      {"NOTES.TXT", {"Text", "Markdown", "All files"}},
      {"a.md", {"Markdown", "Text", "All files"}},
      {"Untitled.md", {"Markdown", "Text", "All files"}},
      {"picture.png", {"Markdown", "Text", "All files"}},
      {"no-extension", {"Markdown", "Text", "All files"}},
      {"", {"Markdown", "Text", "All files"}},
      {"archive.tar.txt", {"Text", "Markdown", "All files"}},
  };
  for (const auto& r : rows) EXPECT_EQ(names(ownKindFirst(save, r.name)), r.order) << r.name;
  // Filters of several patterns: the first that lists the extension moves, the rest keep their order.
  const std::vector<DialogFilter> open = {
      {"All supported", {"*.md", "*.txt", "*.png"}}, {"Text", {"*.txt"}}, {"Images", {"*.png"}}, {"All files", {"*"}}};
  EXPECT_EQ(names(ownKindFirst(open, "x.png")), (V{"All supported", "Text", "Images", "All files"}));
}

TEST(Dialogs, TheOpenDialogStartsInAnExistingFolderElseHome) {
  auto d = makeTempDir("mq-dlg-");
  ASSERT_TRUE(d);
  std::string home = homeDir();
  EXPECT_EQ(dialogStartFolder(*d), *d);
  EXPECT_EQ(dialogStartFolder(*d + "/"), *d);
  EXPECT_EQ(dialogStartFolder(*d + "/missing"), home);
  ASSERT_TRUE(writeFile(*d + "/f.md", "x"));
  EXPECT_EQ(dialogStartFolder(*d + "/f.md"), home);  // a file is not a folder
  EXPECT_EQ(dialogStartFolder(""), home);
  EXPECT_EQ(dialogStartFolder("relative/dir"), home);
  removeAll(*d);
}

}  // namespace
}  // namespace mq
