// The file operations through the real program's bridge harness (kxcall), with scripted answers.
#include "app/fileops.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"

namespace mq {
namespace {

// One throwaway home for a test, together with the path of the kxcall harness. bin stays empty
// when MQ_BIN_DIR is unset or holds no kxcall that can be run; each test checks that first and
// skips. The destructor deletes the whole home, so anything a test creates elsewhere it must
// remove itself.
struct Kx {
  std::string bin, home;
  Kx() {
    const char* b = getenv("MQ_BIN_DIR");
    if (b && access((std::string(b) + "/kxcall").c_str(), X_OK) == 0) bin = std::string(b) + "/kxcall";
    home = *makeTempDir("mq-kxfo-");
  }
  ~Kx() { removeAll(home); }
  std::string at(const std::string& rel) const { return joinPath(home, rel); }
  // Runs the calls (one JSON array a line); one output line per call: the result, or "error: …".
  std::vector<std::string> run(const std::vector<Json>& calls, const std::vector<std::string>& answers = {},
                               std::vector<std::string> env = {}) const {
    std::string in;
    for (const auto& c : calls) in += jsonEncode(c) + "\n";
    std::string script;
    for (const auto& a : answers) script += a + "\n";
    // Rewritten on each run, even with no answers, so the answers of an earlier run cannot reach a
    // later one.
    writeFile(at("script"), script);
    // HOME and the XDG folders all point into the temporary home. This keeps the program off the
    // real user's Trash and settings, and lets the tests look for its files under data/ and cfg/.
    env.push_back("HOME=" + home);
    env.push_back("XDG_DATA_HOME=" + at("data"));
    env.push_back("XDG_CONFIG_HOME=" + at("cfg"));
    env.push_back("XDG_RUNTIME_DIR=" + home);
    env.push_back("MARROWQUILL_DIALOG_SCRIPT=" + at("script"));
    std::vector<std::string> out;
    // A new process runs for each call, so what one call leaves for the next has to be on disk or,
    // in the clipboard test, on the X display. The calls run in order, each waiting for the one
    // before.
    for (const auto& line : split(in, "\n")) {
      if (line.empty()) continue;
      ProcSpec spec{.argv = {bin, "--wait", "60", "-"}, .env = env, .input = std::string(line) + "\n"};
      spec.timeout = std::chrono::milliseconds(120000);
      auto r = runProcess(spec);
      // When a process cannot be run at all, the results gathered so far are dropped and its error
      // text is returned alone, so a test that expects twelve results sees one.
      if (!r) return {r.error().text()};
      std::string o(trimSpace(r->out));
      // A call that fails puts its error text in its own slot, so r[i] still belongs to calls[i]
      // and the later calls go on.
      out.push_back(r->status == 0 ? o : "error: " + std::string(trimSpace(r->errTail)));
    }
    return out;
  }
};

// One call in the form run() sends: the function's name, then each argument as a further element,
// so call("kxFoNewFolder", {dir, " "}) gives ["kxFoNewFolder", dir, " "].
Json call(std::string name, Json args = Json::array()) {
  Json c = Json::array({name});
  for (auto& a : args) c.push_back(a);
  return c;
}

std::string lastLine(const std::string& s) {
  auto ls = split(s, "\n");
  return ls.empty() ? "" : std::string(ls.back());
}

TEST(FileOpsBound, TheOperationsThroughTheProgram) {
  Kx k;
  if (k.bin.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  ASSERT_TRUE(writeFile(k.at("w/tree/a.txt"), "alpha"));
  ASSERT_TRUE(writeFile(k.at("w/tree/sub/b.txt"), "beta"));
  ASSERT_EQ(symlink("a.txt", k.at("w/tree/ln").c_str()), 0);
  ASSERT_TRUE(writeFile(k.at("w/dest/a.txt"), "old"));
  ASSERT_TRUE(writeFile(k.at("w/other.md"), "o"));
  // The calls build on one another: call 1 puts "alpha" over the "old" in dest/a.txt, call 7
  // deletes that file, and call 6 needs the name Other.md that call 5 has just given. A call
  // inserted in the middle shifts the r[] indexes checked below.
  auto r = k.run({call("kxFoCopy", {Json::array({k.at("w/tree")}), k.at("w/dest")}),
                  call("kxFoCopy", {Json::array({k.at("w/tree/a.txt")}), k.at("w/dest")}),
                  call("kxFoCopy", {Json::array({k.at("w/tree")}), k.at("w")}),
                  call("kxFoCopy", {Json::array({k.at("w/tree")}), k.at("w/tree/sub")}),
                  call("kxFoRename", {k.at("w/other.md"), "tree"}),
                  call("kxFoRename", {k.at("w/other.md"), "Other.md"}),
                  call("kxFoMove", {Json::array({k.at("w/Other.md")}), k.at("w")}),
                  call("kxFoDelete", {Json::array({k.at("w/dest/a.txt")}), false}),
                  call("kxFoNewFolder", {k.at("w"), " "}),
                  call("kxFoNewFile", {k.at("w"), "Notes.md", "# Notes\n"}),
                  call("kxFoNewFile", {k.at("w"), "Notes.md", ""}),
                  call("kxFoExists", {Json::array({k.at("w/tree"), "", "rel", k.at("gone")})})},
                 {"\"Replace\""});
  ASSERT_EQ(r.size(), 12u);
  EXPECT_EQ(r[0], jsonEncode(Json{{"aborted", false}, {"paths", {k.at("w/dest/tree")}}, {"sources", {k.at("w/tree")}}, {"cut", false}}));
  struct stat st;
  // lstat looks at the link itself; stat would follow it to a.txt and could not show that the link
  // was copied as a link.
  ASSERT_EQ(lstat(k.at("w/dest/tree/ln").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(k.at("w/dest/a.txt")).value_or(""), "") << "deleted at the end";
  // Copying tree into the folder it already lies in gives a second folder with a numbered name.
  EXPECT_TRUE(isDir(k.at("w/tree (2)")));
  EXPECT_EQ(r[3], "error: cannot put \"tree\" into itself");
  EXPECT_EQ(r[4], "error: \"tree\" already exists in this folder");
  // Going from other.md to Other.md changes only the case, and the file does not count as a clash
  // with itself.
  EXPECT_EQ(r[5], jsonEncode(Json(k.at("w/Other.md"))));
  // Moving a file into the folder it is already in is reported as a finished move with empty
  // lists, not as an error.
  EXPECT_EQ(r[6], jsonEncode(Json{{"aborted", false}, {"paths", Json::array()}, {"sources", Json::array()}, {"cut", true}}));
  // The content proves two calls at once: "alpha" instead of "old" means call 1 replaced the file,
  // and its place under XDG_DATA_HOME means call 7 moved it to the Trash rather than erasing it.
  EXPECT_EQ(readFile(k.at("data/Trash/files/a.txt")).value_or(""), "alpha");
  auto info = readFile(k.at("data/Trash/info/a.txt.trashinfo"));
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Path=" + k.at("w/dest/a.txt")), std::string::npos);
  EXPECT_EQ(r[8], jsonEncode(Json(k.at("w/New folder"))));
  EXPECT_EQ(r[9], jsonEncode(Json(k.at("w/Notes.md"))));
  EXPECT_EQ(r[10], jsonEncode(Json(k.at("w/Notes (2).md"))));
  EXPECT_EQ(readFile(k.at("w/Notes.md")).value_or(""), "# Notes\n");
  EXPECT_EQ(r[11], "[true,false,false,false]");
}

TEST(FileOpsBound, AcrossDevices) {
  Kx k;
  if (k.bin.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  struct stat a, b;
  ASSERT_EQ(stat(k.home.c_str(), &a), 0);
  // rename() cannot cross file systems, so a move between two devices has to copy and then delete.
  // That path is only exercised when the two folders report different device numbers.
  if (stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "the temporary folder and /dev/shm share a device";
  auto shm = makeTempDir("mq-kxfo-", "/dev/shm");
  ASSERT_TRUE(shm);
  ASSERT_TRUE(writeFile(joinPath(*shm, "d/x.txt"), "x"));
  ASSERT_TRUE(mkdirAll(k.at("to")));
  auto r = k.run({call("kxFoMove", {Json::array({joinPath(*shm, "d")}), k.at("to")}),
                  call("kxFoDelete", {Json::array({joinPath(*shm, "gone.txt")}), false})});
  // The result has the same shape as for a move within one device; the caller cannot tell the two
  // apart.
  EXPECT_EQ(r[0], jsonEncode(Json{{"aborted", false}, {"paths", {k.at("to/d")}}, {"sources", {joinPath(*shm, "d")}}, {"cut", true}}));
  EXPECT_EQ(readFile(k.at("to/d/x.txt")).value_or(""), "x");
  EXPECT_FALSE(pathExists(joinPath(*shm, "d")));
  // No Trash on that mount: the question first, and its "Cancel" keeps the file.
  ASSERT_TRUE(writeFile(joinPath(*shm, "keep.txt"), "k"));
  r = k.run({call("kxFoDelete", {Json::array({joinPath(*shm, "keep.txt")}), false})}, {"\"Cancel\""});
  // After a cancel, sources still names the file that was asked about, while paths stays empty
  // because nothing was done.
  EXPECT_EQ(r[0], jsonEncode(Json{{"aborted", true}, {"paths", Json::array()}, {"sources", {joinPath(*shm, "keep.txt")}}, {"cut", false}}));
  EXPECT_TRUE(pathExists(joinPath(*shm, "keep.txt")));
  // This folder lies outside k.home, so the destructor of Kx does not remove it.
  removeAll(*shm);
}

TEST(FileOpsBound, ZipReadByPython) {
  Kx k;
  if (k.bin.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (findOnPath("python3").empty()) GTEST_SKIP() << "python3 is missing";
  ASSERT_TRUE(writeFile(k.at("pics/a.txt"), std::string(100000, 'a')));
  ASSERT_TRUE(writeFile(k.at("pics/deep/\xC3\xA9t\xC3\xA9.txt"), "summer"));
  ASSERT_EQ(symlink("a.txt", k.at("pics/ln").c_str()), 0);
  ASSERT_TRUE(writeFile(k.at("photo.jpg"), "jpeg"));
  ASSERT_TRUE(writeFile(k.at("photo.zip"), "taken"));
  // The first archive is written into the very folder it packs, so neither the archive nor its
  // temporary file may end up among its own entries. For the second, photo.zip is taken, which
  // turns the name into photo (2).zip.
  auto r = k.run({call("kxFoZip", {Json::array({k.at("pics")}), k.at("pics/inside.zip")}),
                  call("kxFoZip", {Json::array({k.at("photo.jpg")}), ""})});
  EXPECT_EQ(r[0], jsonEncode(Json(k.at("pics/inside.zip"))));
  EXPECT_EQ(r[1], jsonEncode(Json(k.at("photo (2).zip"))));
  EXPECT_FALSE(pathExists(k.at("pics/inside.zip.marrowquill-tmp")));
  // Python's zipfile serves as an independent reader: testzip() checks the CRC of each entry, and
  // a failed assert ends the script with a nonzero status. It decodes entry names as UTF-8 only
  // when the archive flags them so, which the accented name puts to the test.
  auto py = runProcess({.argv = {"python3", "-c",
                                 "import sys,zipfile\n"
                                 "z=zipfile.ZipFile(sys.argv[1])\n"
                                 "assert z.testzip() is None\n"
                                 "print(sorted(z.namelist()))\n"
                                 "print(len(z.read('pics/a.txt')), z.read('pics/deep/\\u00e9t\\u00e9.txt').decode())\n",
                                 k.at("pics/inside.zip")}});
  ASSERT_TRUE(py);
  EXPECT_EQ(py->status, 0) << py->errTail;
  // Folders have entries of their own with a trailing slash. The symbolic link pics/ln is left
  // out, and so is inside.zip.
  EXPECT_EQ(py->out, "['pics/', 'pics/a.txt', 'pics/deep/', 'pics/deep/\xC3\xA9t\xC3\xA9.txt']\n100000 summer\n");
}

TEST(FileOpsBound, SendToHandsEachNameOverAsOneArgument) {
  Kx k;
  if (k.bin.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  // A shell given this name unquoted would split it at the spaces and run the parts after $( and
  // the semicolon. Quotes of both kinds also defeat simple quoting.
  std::string odd = k.at("w/it's \"a\" $(touch pwned); rm -rf x.txt");
  ASSERT_TRUE(writeFile(odd, "o"));
  // The script writes each argument on a line of its own, so a name that had been split would show
  // up as several lines.
  ASSERT_TRUE(writeFile(k.at("rec.sh"), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + k.at("args") + "\"\n"));
  ASSERT_EQ(chmod(k.at("rec.sh").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(k.at("cfg/Marrowquill/SendTo/Recorder.desktop"),
                        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + k.at("rec.sh") + " %F\n"));
  ASSERT_TRUE(mkdirAll(k.at("cfg/Marrowquill/SendTo/Backup")));
  ASSERT_TRUE(writeFile(k.at("cfg/Marrowquill/SendTo/.hidden"), ""));
  ASSERT_TRUE(writeFile(k.at("cfg/Marrowquill/SendTo/notes.txt"), ""));
  auto r = k.run({call("kxFoSendToList"),
                  call("kxFoSendTo", {Json::array({odd}), k.at("cfg/Marrowquill/SendTo/Recorder.desktop")}),
                  call("kxFoSendTo", {Json::array({odd}), k.at("cfg/Marrowquill/SendTo/Backup")}),
                  call("kxFoSendTo", {Json::array({odd}), k.at("cfg/Marrowquill/SendTo/notes.txt")}),
                  call("kxFoSendTo", {Json::array({odd}), k.at("rec.sh")})});
  std::string sd = k.at("cfg/Marrowquill/SendTo") + "/";
  // The order ignores case: by bytes, "Recorder" would come before "notes". The hidden file is
  // left out, and notes.txt is listed although it cannot take files, as r[3] shows.
  EXPECT_EQ(r[0], jsonEncode(Json::array({Json{{"name", "Backup"}, {"path", sd + "Backup"}},
                                          Json{{"name", "notes"}, {"path", sd + "notes.txt"}},
                                          Json{{"name", "Recorder"}, {"path", sd + "Recorder.desktop"}}})));
  EXPECT_EQ(r[1], "true");
  // The launched program may still be running when the call returns, so wait up to 100 times 50 ms
  // for its output file. The shell creates that file before the loop writes to it, hence the
  // further pause before reading.
  for (int i = 0; i < 100 && !pathExists(k.at("args")); ++i) usleep(50000);
  usleep(100000);
  EXPECT_EQ(readFile(k.at("args")).value_or(""), odd + "\n");
  EXPECT_FALSE(pathExists(k.at("w/pwned")));
  EXPECT_FALSE(pathExists(k.at("pwned")));
  EXPECT_EQ(r[2], "true");
  EXPECT_TRUE(pathExists(sd + "Backup/" + baseName(odd)));
  EXPECT_EQ(r[3], "error: this Send to entry cannot take files");
  // rec.sh can be run, but it lies outside the SendTo folder and is therefore refused.
  EXPECT_EQ(r[4], "error: that is not a Send to entry");
}

// The clipboard with another program on a display of its own.
TEST(FileOpsBound, PastesAnotherProgramsCutAsAMove) {
  Kx k;
  if (k.bin.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (findOnPath("Xvfb").empty() || findOnPath("xclip").empty()) GTEST_SKIP() << "Xvfb or xclip is not installed";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Xvfb picks a free display itself and writes its number and a newline to descriptor 3, which is
  // the write end of the pipe. Reading up to the newline also waits until the server is ready; "7"
  // gives DISPLAY=:7.
  auto x = spawnChild({.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                       .quietErr = true,
                       .fds = {{3, fds[1]}}});
  ASSERT_TRUE(x);
  std::string num;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  close(fds[0]);
  std::string display = "DISPLAY=:" + num;
  // The space, percent sign, hash and emoji must be escaped in a file URL, so a paste that failed
  // to decode them would look for the wrong file.
  std::string src = k.at("from/100% #1 \xF0\x9F\x98\x80.txt");
  ASSERT_TRUE(writeFile(src, "cut me"));
  ASSERT_TRUE(mkdirAll(k.at("to")));
  // Makes xclip the owner of the clipboard with the given bytes under one target. With -quiet it
  // stays in the foreground, so the returned pid is the owner itself and can be stopped later.
  // Closing its input marks the end of the data, and the pause gives it time to take the
  // selection.
  auto own = [&](const std::string& target, const std::string& bytes) {
    auto c = spawnChild({.argv = {"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i"},
                         .env = {display}, .pipeIn = true, .quietErr = true});
    EXPECT_TRUE(c);
    if (!c) return pid_t(-1);
    EXPECT_EQ(write(c->in, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(c->in);
    usleep(300000);
    return c->pid;
  };
  auto xo = [&](const std::string& target) {
    auto r = runProcess({.argv = {"xclip", "-selection", "clipboard", "-o", "-t", target}, .env = {display},
                         .timeout = std::chrono::milliseconds(5000)});
    return r && r->status == 0 ? r->out : std::string("<none>");
  };
  // In this format the first line is the verb, "cut" or "copy", and the file URLs follow.
  pid_t owner = own("x-special/gnome-copied-files", "cut\n" + fileURL(src));
  auto r = k.run({call("kxFoClipboardGet"), call("kxFoPaste", {k.at("to")})}, {}, {display});
  EXPECT_EQ(r[0], jsonEncode(Json{{"paths", {src}}, {"cut", true}}));
  EXPECT_EQ(r[1], jsonEncode(Json{{"aborted", false}, {"paths", {k.at("to/" + baseName(src))}}, {"sources", {src}}, {"cut", true}}));
  EXPECT_EQ(readFile(k.at("to/" + baseName(src))).value_or(""), "cut me");
  EXPECT_FALSE(pathExists(src));
  // Once a cut is pasted, the clipboard no longer offers it; its source path is gone, so a second
  // paste could not work.
  EXPECT_EQ(xo("x-special/gnome-copied-files"), "<none>");
  if (owner > 0) killGroup(owner, SIGTERM), waitChild(owner);

  // A bare URI list is a copy and stays; text alone holds no files.
  owner = own("text/uri-list", fileURL(k.at("to/" + baseName(src))) + "\r\n");
  r = k.run({call("kxFoPaste", {k.at("from")})}, {}, {display});
  EXPECT_TRUE(pathExists(k.at("from/" + baseName(src))));
  EXPECT_EQ(lastLine(xo("text/uri-list")), lastLine(fileURL(k.at("to/" + baseName(src))) + "\r\n"));
  if (owner > 0) killGroup(owner, SIGTERM), waitChild(owner);
  // The text is the path of a folder that exists, so the empty list below comes from the target's
  // type and not from a missing path.
  owner = own("UTF8_STRING", k.at("to"));
  r = k.run({call("kxFoClipboardGet"), call("kxFoPaste", {k.at("from")})}, {}, {display});
  EXPECT_EQ(r[0], "{\"paths\":[],\"cut\":false}");
  EXPECT_EQ(r[1], "error: there are no files on the clipboard to paste");
  if (owner > 0) killGroup(owner, SIGTERM), waitChild(owner);
  killGroup(x->pid, SIGTERM);
  waitChild(x->pid);
}

}  // namespace
}  // namespace mq
