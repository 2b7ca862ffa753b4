#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"

namespace mq {
namespace {

TEST(Desktop, ExecQuoting) {
  EXPECT_EQ(desktopExec("/usr/bin/marrowquill"), "/usr/bin/marrowquill %F");
  EXPECT_EQ(desktopExec("/opt/My Apps/mq"), "\"/opt/My Apps/mq\" %F");
  // Inside quotes "$" is escaped with a backslash, which the string rules then double.
  EXPECT_EQ(desktopExec("/opt/a$b/100%"), "\"/opt/a\\\\$b/100%%\" %F");
}

TEST(Desktop, MimeTypes) {
  EXPECT_EQ(mimeTypeOf(".pdf"), "application/pdf");
  EXPECT_EQ(mimeTypeOf(".md"), "text/markdown");
  EXPECT_EQ(mimeTypeOf(".png"), "image/png");
  EXPECT_EQ(mimeTypeOf(".no-such-extension-here"), "");
}

TEST(Desktop, EntryWrittenAndRemoved) {
  std::string home = *makeTempDir("desktop");
  std::string old = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  ASSERT_TRUE(notifyAssociationChange("/opt/mq/marrowquill",
                                      {{".md", "\x89PNG-48", "\x89PNG-256"}, {".markdown", "", ""}, {".pdf", "", ""}}));
  auto text = readFile(home + "/applications/marrowquill.desktop");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=/opt/mq/marrowquill %F\n"), std::string::npos) << *text;
  // Two extensions of one MIME type list it once.
  EXPECT_NE(text->find("\nMimeType=text/markdown;application/pdf;\n"), std::string::npos) << *text;
  EXPECT_EQ(*readFile(desktopIconPath(".md", 48)), "\x89PNG-48");
  EXPECT_EQ(desktopIconPath(".md", 256), home + "/icons/hicolor/256x256/mimetypes/marrowquill-md.png");
  ASSERT_TRUE(writeFile(home + "/icons/hicolor/48x48/mimetypes/text-x-other.png", "theirs"));
  ASSERT_TRUE(notifyAssociationChange("/opt/mq/marrowquill", {}));
  EXPECT_FALSE(pathExists(home + "/applications/marrowquill.desktop"));
  EXPECT_FALSE(pathExists(desktopIconPath(".md", 48)));
  EXPECT_TRUE(pathExists(home + "/icons/hicolor/48x48/mimetypes/text-x-other.png"));
  if (old.empty()) unsetenv("XDG_DATA_HOME");
  else setenv("XDG_DATA_HOME", old.c_str(), 1);
  (void)removeAll(home);
}

}  // namespace
}  // namespace mq
