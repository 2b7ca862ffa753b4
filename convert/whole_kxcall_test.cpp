// The real program, through the bridge harness, stopped in the middle of a large conversion (at
// moments the run is seen to reach, and at a random one): the output folder then holds nothing
// under the final name or a whole file, and after the next start, which writes nowhere near it, no
// temporary of ours is left there or in the temporary folder.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <functional>
#include <random>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/ourtemp.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// The largest output written in a part folder in dir (ours by mark), 0 when none.
int64_t partBytes(const std::string& dir) {
  int64_t most = 0;
  for (const auto& n : names(dir))
    if (isOurTempName(n) && isDir(dir + "/" + n))
      for (const auto& f : names(dir + "/" + n))
        if (auto s = fileSize(dir + "/" + n + "/" + f)) most = std::max(most, *s);
  return most;
}

bool hasEntryStarting(const std::string& dir, const std::string& prefix) {
  for (const auto& n : names(dir))
    if (n.starts_with(prefix)) return true;
  return false;
}

// Whether any folder below dir (to depth 2) has an entry that starts with prefix.
bool hasBelow(const std::string& dir, const std::string& prefix) {
  for (const auto& a : names(dir)) {
    if (!isDir(dir + "/" + a)) continue;
    if (hasEntryStarting(dir + "/" + a, prefix)) return true;
  }
  return false;
}

// Whether a file ending in suffix lies below dir (to depth 4).
bool fileBelow(const std::string& dir, const std::string& suffix, int depth = 0) {
  for (const auto& n : names(dir)) {
    std::string p = dir + "/" + n;
    if (n.ends_with(suffix) && isRegular(p)) return true;
    if (depth < 4 && isDir(p) && fileBelow(p, suffix, depth + 1)) return true;
  }
  return false;
}

// Whether a process still runs with marker in its environment (the killed run's engines).
bool anyProcessWith(const std::string& marker) {
  for (const auto& n : names("/proc")) {
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto env = readFile("/proc/" + n + "/environ", 1 << 20);
    if (env && env->find(marker) != std::string::npos) return true;
  }
  return false;
}

int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  auto r = runProcess(ProcSpec{.argv = argv, .timeout = std::chrono::seconds(120)});
  if (!r) return -1;
  if (out) *out = r->out;
  return r->status;
}

struct kind {
  const char* what;
  std::vector<const char*> needs;  // programs that must be on PATH
  std::string source;               // file name made in the source folder
  const char* to;
  std::string finalName;
  // Makes the source; false when it cannot be made here.
  std::function<bool(const std::string& path)> make;
  // Moments to stop at, waited for by what the run wrote: (output folder, temporary folder).
  std::vector<std::function<bool(const std::string& out, const std::string& tmp)>> moments;
  // Whether a finished output is whole.
  std::function<bool(const std::string& path)> whole;
};

bool convFolderSeen(const std::string&, const std::string& tmp) { return hasEntryStarting(tmp, "marrowquill-conv-"); }

// A moment somewhere in the run: once the conversion's folder is there, after a random number of
// looks (each a few milliseconds apart), drawn anew for each run.
std::function<bool(const std::string&, const std::string&)> randomMoment() {
  auto looks = std::make_shared<int>(-1);
  return [looks](const std::string& out, const std::string& tmp) {
    if (!convFolderSeen(out, tmp)) return false;
    if (*looks < 0) *looks = static_cast<int>(std::random_device{}() % 400);
    return (*looks)-- == 0;
  };
}
std::function<bool(const std::string&, const std::string&)> partAtLeast(int64_t bytes) {
  return [bytes](const std::string& out, const std::string&) { return partBytes(out) >= bytes; };
}

std::string pdfText(const std::string& path) {
  std::string text;
  if (run({"pdftotext", path, "-"}, &text) != 0) return "";
  return text;
}

std::vector<kind> kinds() {
  std::vector<kind> k;
  k.push_back({"data writer", {"python3"}, "table.csv", "json", "table.json",
               [](const std::string& p) {
                 std::string csv = "id,name,price,note\n";
                 for (int i = 0; i < 300000; ++i)
                   csv += std::to_string(i) + ",item " + std::to_string(i * 7) + "," + std::to_string(i % 997) +
                          ".25,\"a note, with a comma\"\n";
                 return writeFile(p, csv).has_value();
               },
               {convFolderSeen, partAtLeast(1 << 20), partAtLeast(8 << 20)},
               [](const std::string& p) {
                 return run({"python3", "-c",
                             "import json,sys; d=json.load(open(sys.argv[1])); sys.exit(0 if len(d)==300000 else 1)", p}) == 0;
               }});
  k.push_back({"ZIP writer", {"bsdtar"}, "big.bin", "zip", "big.zip",
               [](const std::string& p) {
                 std::mt19937_64 rng(7);
                 std::string data(48u << 20, '\0');
                 for (size_t i = 0; i + 8 <= data.size(); i += 8) {
                   uint64_t v = rng();
                   std::memcpy(data.data() + i, &v, 8);
                 }
                 return writeFile(p, data).has_value();
               },
               {convFolderSeen, partAtLeast(1 << 20), partAtLeast(24 << 20)},
               [](const std::string& p) {
                 std::string listing;
                 return run({"bsdtar", "-xOf", p}, nullptr) == 0 && run({"bsdtar", "-tf", p}, &listing) == 0 &&
                        listing.find("big.bin") != std::string::npos;
               }});
  k.push_back({"ffmpeg", {"ffmpeg", "ffprobe"}, "long.mp4", "webm", "long.webm",
               [](const std::string& p) {
                 return run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc=duration=8:size=320x240:rate=25", "-f", "lavfi", "-i", "sine=duration=8",
                             "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", p}) == 0;
               },
               {convFolderSeen, partAtLeast(1), partAtLeast(64 << 10)},
               [](const std::string& p) {
                 std::string dur;
                 if (run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", p}, &dur) != 0)
                   return false;
                 auto d = parseDouble(trimSpace(dur));
                 return d && *d > 7;
               }});
  k.push_back({"LibreOffice", {"soffice", "pdftotext", "python3"}, "letter.docx", "pdf", "letter.pdf",
               [](const std::string& p) {
                 // A plain document of many paragraphs, made by Python's zipfile.
                 const char* script = R"(
import sys, zipfile
body = ''.join('<w:p><w:r><w:t>Paragraph %d of the harbour letter.</w:t></w:r></w:p>' % i for i in range(1200))
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
z.writestr('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
z.writestr('_rels/.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
z.writestr('word/document.xml', '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' + body + '</w:body></w:document>')
z.close()
)";
                 return run({"python3", "-c", script, p}) == 0;
               },
               {convFolderSeen, [](const std::string&, const std::string& tmp) { return hasBelow(tmp, "lo-"); },
                // LibreOffice writing its result in the work folder.
                [](const std::string&, const std::string& tmp) { return fileBelow(tmp, ".pdf"); }},
               [](const std::string& p) { return pdfText(p).find("Paragraph 1199 of the harbour letter.") != std::string::npos; }});
  k.push_back({"printing browser", {"chromium", "pdftotext"}, "notes.md", "pdf", "notes.pdf",
               [](const std::string& p) {
                 std::string md = "# Harbour notes\n\n";
                 for (int i = 0; i < 1500; ++i) md += "Line " + std::to_string(i) + " of the notes.\n\n";
                 return writeFile(p, md).has_value();
               },
               {convFolderSeen, [](const std::string&, const std::string& tmp) { return hasEntryStarting(tmp, "marrowquill-edge-"); },
                partAtLeast(1)},
               [](const std::string& p) { return pdfText(p).find("Line 1499 of the notes.") != std::string::npos; }});
  k.push_back({"ImageMagick", {"/usr/bin/python3", "identify"}, "photo.png", "jp2", "photo.jp2",
               [](const std::string& p) {
                 // Noise, which JPEG 2000 takes seconds to encode.
                 return run({"/usr/bin/python3", "-c",
                             "import sys, os; from PIL import Image; "
                             "Image.frombytes('RGB', (3000, 2000), os.urandom(3000 * 2000 * 3)).save(sys.argv[1])",
                             p}) == 0;
               },
               {convFolderSeen, [](const std::string&, const std::string& tmp) { return hasBelow(tmp, "mgk-"); },
                partAtLeast(1)},
               [](const std::string& p) {
                 std::string size;
                 return run({"identify", "-format", "%wx%h", p}, &size) == 0 && trimSpace(size) == "3000x2000";
               }});
  for (auto& one : k) one.moments.push_back(randomMoment());
  return k;
}

class StoppedConversion : public ::testing::TestWithParam<size_t> {};

TEST_P(StoppedConversion, LeavesAWholeFileOrNoneAndNoTemporaries) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  const kind k = kinds()[GetParam()];
  for (const char* prog : k.needs)
    if (findOnPath(prog).empty()) GTEST_SKIP() << prog << " is not installed";
  const std::string src = h.home + "/src", out = h.home + "/out", tmp = h.home + "/tmp", elsewhere = h.home + "/elsewhere";
  ASSERT_TRUE(mkdirAll(src));
  ASSERT_TRUE(mkdirAll(tmp));
  ASSERT_TRUE(k.make(src + "/" + k.source)) << "could not make the " << k.what << " source";
  ASSERT_TRUE(writeFile(src + "/tiny.csv", "a,b\n1,2\n"));
  // Marks this run's processes, so the next start waits for the killed run's engines to be gone.
  const std::string marker = "MQ_WHOLE_TEST=" + baseName(h.home);

  for (int sig : {SIGKILL, SIGTERM}) {
    int reachedAny = 0;
    for (size_t m = 0; m < k.moments.size(); ++m) {
      SCOPED_TRACE(sfmt("%s, signal %d, moment %d", k.what, sig, int(m)));
      ASSERT_TRUE(removeAll(out));
      ASSERT_TRUE(mkdirAll(out));
      SpawnSpec spec;
      spec.argv = {h.kxcall, "--wait", "300", "-"};
      spec.env = h.env();
      spec.env.push_back("TMPDIR=" + tmp);
      spec.env.push_back(marker);
      spec.pipeIn = true;
      spec.quietErr = true;
      auto child = spawnChild(spec);
      ASSERT_TRUE(child) << child.error().text();
      std::string line = kxtest::convStart({src + "/" + k.source}, k.to, out);
      ASSERT_EQ(fdWriteAll(child->in, line), 0);
      ::close(child->in);
      // The moment, or the end of the run when it finished first.
      const auto deadline = std::chrono::steady_clock::now() + 240s;
      bool reached = false;
      while (std::chrono::steady_clock::now() < deadline) {
        if (k.moments[m](out, tmp)) {
          reached = true;
          break;
        }
        if (::kill(child->pid, 0) != 0 || pathExists(out + "/" + k.finalName)) break;
        std::this_thread::sleep_for(2ms);
      }
      ::kill(child->pid, sig);
      waitChild(child->pid);
      // A run that ended first still gets checked, but stops nothing.
      if (reached) ++reachedAny;
      else std::cerr << k.what << ": moment " << m << " passed before it was seen\n";

      const std::string final = out + "/" + k.finalName;
      if (pathExists(final)) {
        EXPECT_TRUE(k.whole(final)) << "a broken " << final;
      }
      for (const auto& n : names(out)) {
        EXPECT_TRUE(n == k.finalName || isOurTempName(n)) << "unexpected " << n;
        // A stop by SIGTERM removes its part itself.
        if (sig == SIGTERM) {
          EXPECT_FALSE(isOurTempName(n)) << n;
        }
      }

      // The next start, writing nowhere near the output folder: it follows the journal there.
      for (int i = 0; i < 3000 && anyProcessWith(marker); ++i) std::this_thread::sleep_for(10ms);
      std::string err;
      h.run(kxtest::convStart({src + "/tiny.csv"}, "json", elsewhere), err, {"TMPDIR=" + tmp});
      EXPECT_TRUE(pathExists(elsewhere + "/tiny.json")) << err;
      for (const auto& n : names(out)) {
        EXPECT_FALSE(isOurTempName(n)) << "left in the output folder: " << n;
      }
      for (const auto& n : names(tmp)) {
        EXPECT_FALSE(n.starts_with("marrowquill-") || n.starts_with(".marrowquill-")) << "left in the temporary folder: " << n;
      }
    }
    EXPECT_GT(reachedAny, 0) << "no run was stopped in the middle";
  }
}

constexpr const char* kKindNames[] = {"DataWriter", "ZipWriter", "Ffmpeg", "LibreOffice", "PrintingBrowser", "ImageMagick"};
std::string kindName(const ::testing::TestParamInfo<size_t>& i) { return kKindNames[i.param]; }
INSTANTIATE_TEST_SUITE_P(Kinds, StoppedConversion, ::testing::Range<size_t>(0, 6), kindName);

}  // namespace
}  // namespace mq
