// Helpers shared by the data conversion tests: a private folder, files, conversions and the peers
// (python3's json and csv modules, mlr, jq) that read our output.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "convcore/converter.h"
#include "dataconv/dispatch.h"
#include "dataconv/jsonio.h"

namespace mq::testkit {

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("mq-data-test");
    ASSERT_TRUE(d.has_value());
    dir = *d;
  }
  void TearDown() override { (void)removeAll(dir); }

  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::string put(const std::string& name, std::string_view bytes) const {
    std::string p = path(name);
    EXPECT_TRUE(writeFile(p, bytes).has_value());
    return p;
  }
  static std::string get(const std::string& p) {
    auto r = readFile(p);
    return r ? *r : std::string("<unreadable>");
  }

  std::string dir;
};

// What fn says when it runs in a forked child (which then exits), or what ended the child.
inline std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string said = fn();
    (void)!write(fds[1], said.data(), said.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return got;
}

// Runs whole conversions: conv gives the output's text, or "error: " and the message.
class ConvTest : public DataTest {
 protected:
  std::string conv(std::string_view src, std::string_view dst, std::string_view text) {
    std::string in = put(std::string("in.") + std::string(src), text);
    std::string out = path(std::string("out") + std::to_string(++n_) + "." + std::string(dst));
    auto st = dataConvert(ctx, src, dst, in, out);
    if (!st) return "error: " + st.error().text();
    return get(out);
  }
  convCtx ctx;
  int n_ = 0;
};

// A tree value as one line of compact JSON.
inline std::string jsonOf(const dValue& v) {
  strSink w;
  (void)writeJSONAt(w, v, false, 0);
  return w.s;
}

inline bool have(std::string_view prog) { return !findOnPath(prog).empty(); }

// The system's python3 when there is one: wrappers on PATH can cost a second per start.
inline std::string python() {
  if (isRegular("/usr/bin/python3")) return "/usr/bin/python3";
  return findOnPath("python3");
}

// True when python3 imports the module (a peer that may be missing).
inline bool havePyModule(const std::string& module);

// Runs a program and returns its standard output; fails the test on a non-zero exit.
inline std::string run(std::vector<std::string> argv, std::string input = {}) {
  ProcSpec spec;
  spec.argv = std::move(argv);
  if (!input.empty()) spec.input = std::move(input);
  auto r = runProcess(spec);
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return {};
  }
  if (r->status != 0) ADD_FAILURE() << spec.argv[0] << " exited " << r->status << ": " << r->errTail;
  return r->out;
}

inline bool havePyModule(const std::string& module) {
  if (python().empty()) return false;
  ProcSpec spec;
  spec.argv = {python(), "-c", "import " + module};
  auto r = runProcess(spec);
  return r && r->status == 0;
}

// python3's json module reads the file (numbers as their text, objects as lists of pairs) and prints
// the value again in one canonical line; lines=true reads one value per line.
inline std::string pyJSON(const std::string& file, bool lines = false) {
  static const char* kScript =
      "import json,sys\n"
      "def load(t): return json.loads(t, parse_int=str, parse_float=str, object_pairs_hook=list)\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "if sys.argv[2]=='1':\n"
      "  for l in t.split('\\n'):\n"
      "    if l: print(json.dumps(load(l), ensure_ascii=False))\n"
      "else: print(json.dumps(load(t), ensure_ascii=False))\n";
  return run({python(), "-c", kScript, file, lines ? "1" : "0"});
}

// python3's csv module reads the file; each record is printed as one JSON list.
inline std::string pyCSV(const std::string& file, char delim = ',') {
  static const char* kScript =
      "import csv,json,sys\n"
      "with open(sys.argv[1],encoding='utf-8-sig',newline='') as f:\n"
      "  for r in csv.reader(f, delimiter=sys.argv[2], strict=True): print(json.dumps(r, ensure_ascii=False))\n";
  return run({python(), "-c", kScript, file, std::string(1, delim)});
}

// LibreOffice's soffice, headless, with a private profile under dir; converts files into outDir.
inline std::string soffice() {
  for (const char* p : {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice"})
    if (isRegular(p)) return p;
  return findOnPath("soffice");
}
inline void officeConvert(const std::string& dir, std::vector<std::string> args, const std::string& outDir) {
  std::vector<std::string> argv = {soffice(), "-env:UserInstallation=file://" + dir + "/lo-profile", "--headless",
                                   "--norestore", "--nolockcheck"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--outdir");
  argv.push_back(outDir);
  ProcSpec spec;
  spec.argv = std::move(argv);
  spec.env = {"HOME=" + dir};
  spec.timeout = std::chrono::milliseconds(180000);
  auto r = runProcess(spec);
  if (!r || r->status != 0) ADD_FAILURE() << "soffice failed: " << (r ? r->errTail : r.error().text());
}
// The CSV filter: comma, double quotes, UTF-8, from line 1; raw values; every sheet (token 12 = -1).
inline const char* kOfficeCSVAll = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1";

// The real program through the bridge harness (MQ_BIN_DIR/kxcall); empty when it is not built.
inline std::string kxcallPath() {
  const char* bin = getenv("MQ_BIN_DIR");
  std::string p = bin ? std::string(bin) + "/kxcall" : "";
  return !p.empty() && isRegular(p) ? p : "";
}
// Runs the calls (one JSON array a line) with a private home under dir; standard output, standard
// error (the page hooks, progress events included) into err.
inline std::string kxcall(const std::string& dir, const std::string& lines, std::string& err) {
  ProcSpec spec;
  spec.argv = {kxcallPath(), "--wait", "180", "-"};
  spec.input = lines;
  spec.timeout = std::chrono::milliseconds(300000);
  spec.env = {"HOME=" + dir + "/home", "XDG_DATA_HOME=" + dir + "/home/data", "XDG_CONFIG_HOME=" + dir + "/home/cfg",
              "XDG_RUNTIME_DIR=" + dir + "/home"};
  spec.onErr = [&](std::string_view b) { err += b; };
  auto r = runProcess(spec);
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return {};
  }
  EXPECT_FALSE(r->timedOut);
  return r->out;
}

#define MQ_NEED_OFFICE() \
  if (::mq::testkit::soffice().empty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed"

#define MQ_NEED_PYTHON() \
  if (::mq::testkit::python().empty()) GTEST_SKIP() << "python3 is not installed"

#define MQ_NEED(prog) \
  if (!::mq::testkit::have(prog)) GTEST_SKIP() << prog << " is not installed"

}  // namespace mq::testkit
