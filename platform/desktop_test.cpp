/*
 * Checks the desktop registration in two ways: the Exec value and the MIME package are compared as
 * plain text, and the writing and removal run for real in a temporary folder. That last test
 * points XDG_DATA_HOME at the folder, so the user's own files stay untouched.
 */
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"

namespace mq {
namespace {

// Covers a path that needs no quotes, one quoted for its space, and one where both layers of
// escaping apply.
TEST(Desktop, ExecQuoting) {
  EXPECT_EQ(desktopExec("/usr/bin/marrowquill"), "/usr/bin/marrowquill %F");
  EXPECT_EQ(desktopExec("/opt/My Apps/mq"), "\"/opt/My Apps/mq\" %F");
  // Inside quotes "$" is escaped with a backslash, which the string rules then double.
  EXPECT_EQ(desktopExec("/opt/a$b/100%"), "\"/opt/a\\\\$b/100%%\" %F");
}

// Three extensions share text/markdown: the first gives the icon, and only ".mdown" asks for a
// pattern. ".ts" has a parent, so its type is declared with a comment and a parent type. ".ogg"
// has two MIME types that both get its icon.
TEST(Desktop, MimePackageNamesOurIconsAndDeclaresOnlyWhatIsMissing) {
  DesktopType ts{".ts", "", "", {"text/x-typescript"}, true, "text/plain", "TypeScript"};
  std::string x = mimePackage({{".md", "", "", {"text/markdown"}},
                               {".markdown", "", "", {"text/markdown"}},
                               {".mdown", "", "", {"text/markdown"}, true},
                               ts,
                               {".ogg", "", "", {"audio/x-vorbis+ogg", "audio/ogg"}}});
  EXPECT_EQ(x,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
            "  <mime-type type=\"text/markdown\">\n"
            "    <glob pattern=\"*.mdown\"/>\n"
            "    <icon name=\"marrowquill-md\"/>\n"
            "  </mime-type>\n"
            "  <mime-type type=\"text/x-typescript\">\n"
            "    <comment>TypeScript</comment>\n"
            "    <sub-class-of type=\"text/plain\"/>\n"
            "    <glob pattern=\"*.ts\"/>\n"
            "    <icon name=\"marrowquill-ts\"/>\n"
            "  </mime-type>\n"
            "  <mime-type type=\"audio/x-vorbis+ogg\">\n"
            "    <icon name=\"marrowquill-ogg\"/>\n"
            "  </mime-type>\n"
            "  <mime-type type=\"audio/ogg\">\n"
            "    <icon name=\"marrowquill-ogg\"/>\n"
            "  </mime-type>\n"
            "</mime-info>\n");
}

// Registers three types, looks at the files, then calls again with no types and expects them to be
// gone.
TEST(Desktop, EntryWrittenAndRemoved) {
  std::string home = *makeTempDir("desktop");
  // Kept for the end of the test; an unset variable and an empty one both count as empty here.
  std::string old = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  ASSERT_TRUE(notifyAssociationChange("/opt/mq/marrowquill",
                                      {{".md", "\x89PNG-48", "\x89PNG-256", {"text/markdown"}},
                                       {".markdown", "", "", {"text/markdown"}},
                                       {".pdf", "", "", {"application/pdf"}}}));
  auto text = readFile(home + "/applications/marrowquill.desktop");
  ASSERT_TRUE(text);
  // The new lines on both sides make sure the whole line matches, not just a part of it.
  EXPECT_NE(text->find("\nExec=/opt/mq/marrowquill %F\n"), std::string::npos) << *text;
  // Two extensions of one MIME type list it once.
  EXPECT_NE(text->find("\nMimeType=text/markdown;application/pdf;\n"), std::string::npos) << *text;
  EXPECT_EQ(*readFile(desktopIconPath(".md", 48)), "\x89PNG-48");
  EXPECT_EQ(desktopIconPath(".md", 256), home + "/icons/hicolor/256x256/mimetypes/marrowquill-md.png");
  EXPECT_EQ(mimePackagePath(), home + "/mime/packages/marrowquill.xml");
  auto pkg = readFile(mimePackagePath());
  ASSERT_TRUE(pkg);
  // The package names an icon for ".pdf" although no picture was given for it; the image files and
  // the icon names are independent.
  EXPECT_NE(pkg->find("<icon name=\"marrowquill-pdf\"/>"), std::string::npos) << *pkg;
  // An icon without the program's prefix stands in for another program's file in the same folder,
  // which removal must spare.
  ASSERT_TRUE(writeFile(home + "/icons/hicolor/48x48/mimetypes/text-x-other.png", "theirs"));
  ASSERT_TRUE(notifyAssociationChange("/opt/mq/marrowquill", {}));
  EXPECT_FALSE(pathExists(home + "/applications/marrowquill.desktop"));
  EXPECT_FALSE(pathExists(desktopIconPath(".md", 48)));
  EXPECT_FALSE(pathExists(mimePackagePath()));
  EXPECT_TRUE(pathExists(home + "/icons/hicolor/48x48/mimetypes/text-x-other.png"));
  if (old.empty()) unsetenv("XDG_DATA_HOME");
  else setenv("XDG_DATA_HOME", old.c_str(), 1);
  (void)removeAll(home);
}

}  // namespace
}  // namespace mq
