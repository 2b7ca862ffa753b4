#include "convert/magick.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/askonce.h"
#include "base/file.h"
#include "base/ourtemp.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/sandbox.h"
#include "base/str.h"
#include "convert/source_kind.h"
#include "media/image_decode.h"

#ifndef MQ_MAGICK_URL
#define MQ_MAGICK_URL ""
#endif
#ifndef MQ_MAGICK_SHA256
#define MQ_MAGICK_SHA256 ""
#endif
#ifndef MQ_MAGICK_VERSION
#define MQ_MAGICK_VERSION ""
#endif

namespace mq {

namespace {

// WebP too: ImageMagick reads every frame of an animated one, and JPEG 2000 and PCX then write nothing.
constexpr std::string_view kLayered[] = {"psd", "psb", "xcf", "gif", "tiff", "heic", "avif",
                                         "jxl", "ico", "dds", "exr", "emf",  "wmf", "webp"};
constexpr std::string_view kExotic[] = {"heic", "avif", "jxl", "psd", "psb", "xcf", "raw", "cr2", "cr3",
                                        "nef",  "arw",  "dng", "orf", "rw2", "raf", "exr", "hdr", "dds",
                                        "tga",  "jp2",  "j2k", "jpf", "pcx", "emf", "wmf", "eps", "ai"};
constexpr std::string_view kCommon[] = {"png", "jpg", "webp", "tiff", "bmp", "gif"};
constexpr const char* kProgram = "magick";
constexpr const char* kNoticeFile = "MARROWQUILL-NOTICE.txt";
constexpr const char* kLicencePage = "https://imagemagick.org/script/license.php";

struct mgkState {
  std::mutex mu;  // guards cache
  std::string cache;
  std::mutex settingMu;
  mgkDownloadSetting setting{MQ_MAGICK_URL, MQ_MAGICK_SHA256, MQ_MAGICK_VERSION};
};
mgkState& state() {
  static mgkState* s = new mgkState;
  return *s;
}

// A program called convert or magick may be something else entirely; ImageMagick says its name.
// The answer is kept per program file: asking it again at every start costs a run of it.
bool isImageMagick(const std::string& p) {
  auto said = askOnce("ImageMagick's -version\n" + p, {p}, [&]() -> Result<std::string> {
    ProcSpec spec;
    spec.argv = {p, "-version"};
    spec.maxOut = 4096;
    spec.timeout = std::chrono::milliseconds(20000);
    spec.killGrace = std::chrono::milliseconds(0);
    auto r = runProcess(spec);
    // Only a yes is kept: something else under that name is asked again.
    if (!r || r->status != 0 || !r->out.starts_with("Version: ImageMagick")) return fail("not ImageMagick");
    return r->out.substr(0, r->out.find('\n'));
  });
  return static_cast<bool>(said);
}

int quality(const convOpts& o, int def) {
  long long q = o.Int("quality", 0);
  if (q <= 0) return def;
  return static_cast<int>(std::min<long long>(q, 100));
}

// What ImageMagick may do in our runs, beside the system's own policy: no coder that reads other
// files than the one named (a drawing's pictures, a text's or a label's file, a script), no address,
// no list of names from a file.
constexpr const char* kPolicy =
    "<policymap>\n"
    "  <policy domain=\"coder\" rights=\"none\" "
    "pattern=\"{MSL,MVG,SVG,MSVG,RSVG,TEXT,TXT,LABEL,CAPTION,PANGO,URL,HTTP,HTTPS,FTP,FILE,EPHEMERAL,FD,SHOW,WIN,X,"
    "VID}\"/>\n"
    "  <policy domain=\"path\" rights=\"none\" pattern=\"@*\"/>\n"
    "</policymap>\n";

// What this ImageMagick's coders can do ("rw+", "r--"), by coder, asked once per program file.
using coderModes = std::map<std::string, std::string, std::less<>>;
coderModes parseCoderModes(std::string_view listing) {
  coderModes modes;
  for (const std::string& line : split(listing, "\n")) {
    std::vector<std::string> w;
    for (const std::string& part : split(line, " "))
      if (!part.empty()) w.push_back(part);
    if (w.size() < 3 || w[2].size() != 3) continue;
    const std::string& m = w[2];
    if ((m[0] != 'r' && m[0] != '-') || (m[1] != 'w' && m[1] != '-') || (m[2] != '+' && m[2] != '-')) continue;
    std::string name = w[0];
    if (name.ends_with('*')) name.pop_back();
    modes[toUpperAscii(name)] = m;
  }
  return modes;
}

std::optional<coderModes> coderList(const std::string& prog) {
  auto listing = askOnce("ImageMagick's -list format\n" + prog, {prog}, [&]() -> Result<std::string> {
    ProcSpec spec;
    spec.argv = {prog, "-list", "format"};
    spec.timeout = std::chrono::seconds(20);
    spec.killGrace = std::chrono::milliseconds(0);
    auto r = runProcess(spec);
    if (!r || r->status != 0) return fail("ImageMagick would not list its formats");
    // A listing that is not one is no answer.
    if (parseCoderModes(r->out).size() < 10) return fail("ImageMagick's list of formats is not one");
    return r->out;
  });
  if (!listing) return std::nullopt;
  return parseCoderModes(*listing);
}

// Whether a picture that a reader gave up on stops before its format's end mark.
bool cutShort(const std::string& path, std::string_view type) {
  auto size = fileSize(path);
  if (!size || *size < 4) return type == "png" || type == "jpg" || type == "gif";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string tail(static_cast<size_t>(std::min<int64_t>(*size, 1024)), '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), *size - static_cast<int64_t>(tail.size()));
  ::close(fd);
  if (n != static_cast<ssize_t>(tail.size())) return false;
  if (type == "png") return tail.find("IEND") == std::string::npos;
  if (type == "jpg") return tail.find("\xFF\xD9") == std::string::npos;
  if (type == "gif") return tail.find_last_not_of('\0') == std::string::npos || tail[tail.find_last_not_of('\0')] != 0x3B;
  return false;
}

// Characters ImageMagick reads as patterns, sizes or frame lists in a file name.
bool plainPath(std::string_view p) { return p.find_first_of("%[]*?{}~") == std::string_view::npos; }

// One run of ImageMagick as every run of ours is made: in its confinement, where it reads input
// read-only as inputAt (in work) and writes work and tmp (the conversion's temporary folder, where
// it keeps its own temporary files), each file within writeLimit (0: no bound), under our policy
// beside the system's, in the folder that holds it.
Result<ProcResult> runMagick(const std::string& prog, const std::vector<std::string>& args, const std::string& work,
                             const std::string& convTmp, const std::string& input, const std::string& inputAt,
                             const Cancel& cancel, int64_t writeLimit = 0) {
  if (Status st = writeFile(work + "/policy.xml", kPolicy); !st) return fail(st.error());
  ProcSpec spec;
  spec.argv = {prog};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = dirName(prog);
  const std::string tmp = convTmp.empty() ? work : convTmp;
  spec.env = {"MAGICK_TEMPORARY_PATH=" + tmp, "MAGICK_CONFIGURE_PATH=" + work};
  engineFiles files{.work = work, .input = input, .inputAt = inputAt, .writable = {tmp}, .home = work,
                    .writeLimit = writeLimit};
  if (tmp != work && !isWithin(work, tmp)) files.writable.push_back(work);
  if (auto st = engineConfine(engineKind::Magick, spec, files); !st) return fail(st.error());
  spec.captureOut = false;
  spec.killGrace = std::chrono::milliseconds(0);
  spec.timeout = std::chrono::milliseconds(0);
  return runProcess(spec, cancel);
}

// The targets of the registrations.
constexpr std::string_view kTargets[] = {"png", "jpg", "webp", "tiff", "pdf", "avif", "jxl",
                                         "jp2", "dds", "tga", "pcx", "psd",  "ico"};
// One white pixel: what the writing trials write in each target.
constexpr char kPixelPng[] =
    "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02"
    "\x00\x00\x00\x90\x77\x53\xDE\x00\x00\x00\x0C\x49\x44\x41\x54\x78\x9C\x63\xF8\xFF\xFF\x3F\x00\x05\xFE\x02"
    "\xFE\x0D\xEF\x46\xB8\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82";

// Whether ImageMagick's complaint about an empty file says it will not read the type at all: a
// policy refuses it, it has no decoder, or the program its coder hands the file to is missing
// (any other complaint is its coder finding the file wanting).
bool readRefused(std::string_view err) {
  const std::string l = toLowerAscii(err);
  if (l.find("security policy") != std::string::npos || l.find("not authorized") != std::string::npos ||
      l.find("no decode delegate") != std::string::npos)
    return true;
  constexpr std::string_view kDelegate = "delegate failed `'";
  if (size_t at = l.find(kDelegate); at != std::string::npos) {
    size_t b = at + kDelegate.size(), e = err.find('\'', b);
    return e == std::string::npos || findOnPath(err.substr(b, e - b)).empty();
  }
  return false;
}

struct rights {
  std::set<std::string, std::less<>> read, write;
};

// Each type tried once, in our runs' confinement and policy: reading an empty file of the type, and
// writing one pixel as it. Several trials run at once.
Result<std::string> tryRights(const std::string& prog) {
  auto modes = coderList(prog);
  if (!modes) return fail("ImageMagick would not list its formats");
  auto mode = [&](std::string_view type) {
    auto it = modes->find(mgkCoder(type));
    return it == modes->end() ? std::string("---") : it->second;
  };
  auto root = makeWorkDir("marrowquill-conv-");
  if (!root) return fail(root.error());
  const std::string empty = root->path() + "/empty", pixel = root->path() + "/pixel.png";
  if (Status st = writeFile(empty, ""); !st) return fail(st.error());
  if (Status st = writeFile(pixel, std::string_view(kPixelPng, sizeof kPixelPng - 1)); !st) return fail(st.error());
  struct trial {
    std::string type;
    bool write;
    bool can = false;
  };
  std::vector<trial> trials;
  for (auto list : {std::span<const std::string_view>(kExotic), std::span<const std::string_view>(kCommon)})
    for (std::string_view t : list)
      if (mode(t)[0] == 'r') trials.push_back({std::string(t), false});
  for (std::string_view t : kTargets)
    if (mode(t)[1] == 'w') trials.push_back({std::string(t), true});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < trials.size();) {
      trial& t = trials[i];
      auto dir = makeTempDir("mgk-", root->path());
      if (!dir) continue;
      const std::string in = *dir + "/in." + (t.write ? "png" : t.type), out = *dir + "/out." + (t.write ? t.type : "png");
      auto r = runMagick(prog, mgkArgs(in, out, t.write ? "png" : t.type, t.write ? t.type : "png", {}), *dir, "",
                         t.write ? pixel : empty, in, nullptr);
      if (t.write) t.can = r && r->status == 0 && fileSize(out).value_or(0) > 0;
      else t.can = r && !readRefused(r->errTail);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned n = std::min(usableCores(), 8u); n > 0; --n) pool.emplace_back(work);
  for (auto& th : pool) th.join();
  std::string read = "read", write = "write";
  for (const trial& t : trials)
    if (t.can) (t.write ? write : read) += " " + t.type;
  return read + "\n" + write;
}

// What this ImageMagick reads and writes here, kept per version of the program, of its policy files
// and of the programs its coders call; nothing when it cannot be asked.
std::optional<rights> rightsOf(const std::string& prog) {
  auto files = askOnce("ImageMagick's policy files\n" + prog, {prog}, [&]() -> Result<std::string> {
    ProcSpec spec;
    spec.argv = {prog, "-list", "policy"};
    spec.timeout = std::chrono::seconds(20);
    spec.killGrace = std::chrono::milliseconds(0);
    auto r = runProcess(spec);
    if (!r || r->status != 0) return fail("ImageMagick would not list its policy");
    std::string paths;
    for (const std::string& line : split(r->out, "\n"))
      if (std::string_view l = trimSpace(line); l.starts_with("Path: /")) paths += std::string(l.substr(6)) + "\n";
    return paths;
  });
  if (!files) return std::nullopt;
  std::vector<std::string> deps = {prog, "/usr/bin"};
  for (const std::string& f : split(*files, "\n"))
    if (!f.empty()) deps.push_back(f);
  auto answer = askOnce("ImageMagick's rights in our runs\n" + prog + "\n" + kPolicy, deps, [&] { return tryRights(prog); });
  if (!answer) return std::nullopt;
  rights out;
  for (const std::string& line : split(*answer, "\n")) {
    auto words = split(line, " ");
    if (words.empty()) continue;
    auto& set = words[0] == "read" ? out.read : out.write;
    for (size_t i = 1; i < words.size(); ++i) set.insert(words[i]);
  }
  return out;
}

}  // namespace

bool mgkCan(std::string_view from, std::string_view to) {
  const std::string prog = mgkPath();
  if (prog.empty()) return true;  // to be installed: what it can do is not known yet
  auto r = rightsOf(prog);
  if (!r) return true;
  return r->read.contains(from) && r->write.contains(to);
}

std::span<const std::string_view> mgkLayered() { return kLayered; }
std::string_view mgkPolicy() { return kPolicy; }
std::span<const std::string_view> mgkExoticSources() { return kExotic; }

std::vector<std::string> mgkCandidates() {
  std::vector<std::string> out;
  if (std::string dir = engDir("magick"); !dir.empty() && isRunnable(dir + "/" + kProgram)) out.push_back(dir + "/" + kProgram);
  for (const char* name : {"magick", "convert-im6.q16", "convert"}) {
    std::string p = findOnPath(name);
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::string mgkPath() {
  auto& s = state();
  std::lock_guard g(s.mu);
  if (!s.cache.empty() && isRunnable(s.cache)) return s.cache;
  s.cache.clear();
  for (const std::string& c : mgkCandidates())
    if (isImageMagick(c)) return s.cache = c;
  return "";
}

bool mgkAvailable() { return !mgkPath().empty(); }

void mgkResetCache() {
  auto& s = state();
  std::lock_guard g(s.mu);
  s.cache.clear();
}

std::string mgkCoder(std::string_view type) {
  if (type == "jpf") return "JP2";  // JPEG 2000's extended file format; the JP2 coder reads it
  return toUpperAscii(type);
}

mgkSource mgkLookAt(const std::string& path, std::string_view source, std::string_view target) {
  mgkSource f;
  if (source == "pcx") {
    // Bits a pixel at 3 and planes at 65 of its header.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char head[66];
    if (fd >= 0) {
      f.negative = ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) && head[0] == 0x0A && head[3] == 1 &&
                   head[65] == 1;
      ::close(fd);
    }
  }
  if (source == "tiff") f.oldJPEG = tiffOldJPEGFile(path);
  const bool webp = source == "webp";
  if (target != "psd" && !webp) return f;
  auto bytes = readFile(path);
  if (!bytes) return f;
  if (webp) {
    int o = imgExifOrientation(*bytes);
    if (o >= 2 && o <= 8) f.orient = o;
  }
  if (target != "psd") return f;
  // Our own reading of the first picture, which ImageMagick's [0] is too.
  imgOpts plain;
  plain.autoorient = false;
  auto src = decodeImageBytes(std::move(*bytes), baseName(path), false, plain, true);
  if (!src) return f;
  if (src->grey) {
    f.grey = true;
    return f;
  }
  if (src->frames.empty()) return f;
  const picture& p = src->frames[0];
  f.alpha = !imgOpaque(p);
  f.grey = true;
  for (size_t i = 0; f.grey && i < p.pix.size(); i += 4) f.grey = p.pix[i] == p.pix[i + 1] && p.pix[i] == p.pix[i + 2];
  return f;
}

std::vector<std::string> mgkArgs(const std::string& in, const std::string& out, std::string_view source,
                                 std::string_view target, const convOpts& opts, const mgkSource& facts) {
  std::vector<std::string> a;
  const bool layered = std::find(std::begin(kLayered), std::end(kLayered), source) != std::end(kLayered);
  const bool keepAll = target == "pdf" || target == "tiff" || target == "gif";
  a.push_back(mgkCoder(source) + ":" + in + (layered && !keepAll ? "[0]" : ""));
  // The samples as the reader gives them, as our own reader and other programs' take them: a PNG
  // with a gamma of 1 ImageMagick reads as linear light and brightens on the way to sRGB, and the
  // RGB libtiff makes of old-style JPEG it converts once more as YCbCr (a green picture).
  if (source == "png" || facts.oldJPEG) a.insert(a.end(), {"-set", "colorspace", "sRGB"});
  // A GIF frame is drawn on its screen at its place, the rest of the screen transparent, as viewers
  // and our own reader show it.
  if (source == "gif" && keepAll) a.push_back("-coalesce");
  else if (source == "gif") a.insert(a.end(), {"-background", "none", "-flatten"});
  if (facts.negative) a.push_back("-negate");
  if (opts.Bool("autoorient", true)) {
    a.push_back("-auto-orient");
    static constexpr const char* kTurns[][2] = {{}, {}, {"-flop", ""}, {"-rotate", "180"}, {"-flip", ""},
                                               {"-transpose", ""}, {"-rotate", "90"}, {"-transverse", ""},
                                               {"-rotate", "270"}};
    if (facts.orient >= 2 && facts.orient <= 8) {
      a.push_back(kTurns[facts.orient][0]);
      if (*kTurns[facts.orient][1]) a.push_back(kTurns[facts.orient][1]);
    }
    // A transverse turn leaves the picture off its canvas (8x16-8+8), which a PSD then carries as a
    // layer offset that other readers cannot place, and other targets as an offset or a margin.
    a.push_back("+repage");
  }
  std::string cs = opts.has("colourspace") ? opts.Str("colourspace", "") : opts.Str("colorspace", "");
  if (toLowerAscii(cs) == "srgb" || opts.Bool("srgb", false)) {
    a.push_back("-colorspace");
    a.push_back("sRGB");
  }
  const long long maxside = opts.Int("maxside", 0), w = opts.Int("width", 0), h = opts.Int("height", 0);
  if (maxside > 0) {
    a.push_back("-resize");
    a.push_back(sfmt("%dx%d>", maxside, maxside));
  } else if (w > 0 && h > 0) {
    a.push_back("-resize");
    a.push_back(sfmt("%dx%d", w, h));
  } else if (w > 0) {
    a.push_back("-resize");
    a.push_back(sfmt("%dx", w));
  } else if (h > 0) {
    a.push_back("-resize");
    a.push_back(sfmt("x%d", h));
  }
  // ImageMagick writes grey with transparency as a PSD of two channels, which other readers refuse.
  if (target == "jpg" || target == "pcx" || (target == "psd" && facts.alpha && facts.grey))
    a.insert(a.end(), {"-background", "white", "-alpha", "remove", "-alpha", "off"});
  // Other readers take PSDs of 8-bit RGB, RGBA or grey only: no indexed or 16-bit ones. A
  // 1-bit PCX is one that readers read the other way round: PCX is written as 24-bit colour.
  if (target == "psd") {
    a.insert(a.end(), {"-depth", "8", "-type", facts.alpha && !facts.grey ? "TrueColorAlpha" : "TrueColor"});
  } else if (target == "pcx") {
    a.insert(a.end(), {"-type", "TrueColor"});
  } else if (target == "dds") {
    // Uncompressed: the default DXT1 is lossy.
    a.insert(a.end(), {"-define", "dds:compression=none"});
  } else if (target == "jp2") {
    // Written at the picture's own depth, a 1-bit one holds 2-bit samples whose white every reader
    // shows as light grey.
    a.insert(a.end(), {"-depth", "8"});
  }
  if (opts.Bool("strip", false)) a.push_back("-strip");
  auto q = [&](int def) {
    a.push_back("-quality");
    a.push_back(std::to_string(quality(opts, def)));
  };
  if (target == "jpg") q(90);
  else if (target == "webp") q(85);
  else if (target == "avif") q(60);
  else if (target == "jxl") q(90);
  else if (target == "jp2") q(80);
  else if (target == "pdf") {
    long long dpi = opts.Int("dpi", 0);
    a.insert(a.end(), {"-units", "PixelsPerInch", "-density", std::to_string(dpi > 0 ? dpi : 150), "-compress", "jpeg"});
    q(90);
  } else if (target == "tiff") {
    a.insert(a.end(), {"-compress", "zip"});
  } else if (target == "ico") {
    std::string sizes = opts.Str("sizes", "256,128,64,48,32,16");
    std::erase_if(sizes, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    a.insert(a.end(), {"-background", "none", "-define", "icon:auto-resize=" + sizes});
  }
  a.push_back(mgkCoder(target) + ":" + out);
  return a;
}

std::string mgkTidyError(std::string_view line, std::string_view program,
                         const std::vector<std::pair<std::string, std::string>>& names) {
  std::string l(line);
  for (const auto& [ours, theirs] : names) {
    if (ours.empty()) continue;
    for (size_t at = 0; (at = l.find(ours, at)) != std::string::npos; at += theirs.size()) l.replace(at, ours.size(), theirs);
  }
  // "magick: " (or the name it was started by) in front.
  for (std::string_view name : {program, std::string_view("magick"), std::string_view("convert")})
    if (!name.empty() && l.starts_with(std::string(name) + ": ")) {
      l.erase(0, name.size() + 2);
      break;
    }
  // " @ error/psd.c/ReadPSDImage/2175." behind: where in its own source it noticed.
  for (const char* where : {" @ error/", " @ warning/", " @ fatal/"})
    if (size_t at = l.find(where); at != std::string::npos) {
      l.erase(at);
      break;
    }
  return std::string(trimSpace(l));
}

std::string mgkFriendlyError(std::string_view line) {
  std::string l = toLowerAscii(line);
  if (l.find("ghostscript") != std::string::npos || l.find("gswin") != std::string::npos ||
      l.find("failedtoexecutecommand") != std::string::npos)
    return "this file type needs Ghostscript, which is not installed (install the ghostscript package)";
  if (l.find("no decode delegate") != std::string::npos) return "ImageMagick has no decoder for this file type";
  if (l.find("no encode delegate") != std::string::npos) return "ImageMagick has no encoder for this output type";
  return std::string(line);
}

Status mgkRun(convCtx& ctx, const std::string& in, const std::string& out) {
  const std::string prog = mgkPath();
  if (prog.empty()) return fail("ImageMagick is not available");
  const std::string from = fileExt(in), to = fileExt(out);
  if (Status st = checkSourceKind(in, from); !st) return st;
  // A coder this ImageMagick lacks would read the name as a file name, or write nothing.
  if (auto modes = coderList(prog)) {
    auto mode = [&](std::string_view type) {
      auto it = modes->find(mgkCoder(type));
      return it == modes->end() ? std::string("---") : it->second;
    };
    if (mode(from)[0] != 'r')
      return fail(sfmt("this ImageMagick cannot read .%s files (it has no %s coder)", from, mgkCoder(from)));
    if (mode(to)[1] != 'w')
      return fail(sfmt("this ImageMagick cannot write .%s files (it has no %s coder)", to, mgkCoder(to)));
  }
  auto work = makeTempDir("mgk-", ctx.Tmp);
  if (!work) return fail(work.error());
  struct workGuard {
    std::string dir;
    ~workGuard() { (void)removeAll(dir); }
  } guard{*work};
  if (!plainPath(*work))
    return fail(sfmt("the temporary folder %s has characters ImageMagick would misread; set TMPDIR to a plain folder", *work));
  const std::string src = *work + "/in." + from, dst = *work + "/out." + to;
  ctx.progress(0.1);
  const mgkSource facts = mgkLookAt(in, from, to);
  const std::string user = ctx.Source.empty() ? in : ctx.Source;
  auto r = runMagick(prog, mgkArgs(src, dst, from, to, ctx.Opts, facts), *work, ctx.Tmp, in, src, ctx.Ctx,
                     engineWriteLimit(user));
  if (!r) return fail(r.error());
  if (r->cancelled || ctx.cancelled()) return fail("cancelled");
  if (r->fileLimitPassed) return fail(engineWriteLimitError(user));
  if (r->status != 0) {
    std::string why = r->errTail;
    if (why.empty()) why = r->status > 128 ? sfmt("killed by signal %d", r->status - 128) : sfmt("exit status %d", r->status);
    std::string first(trimSpace(why.substr(0, why.find('\n'))));
    // Its reader gave up on the user's file: say what is wrong with the file when that is known,
    // and never only that no picture came out for the output.
    const std::string low = toLowerAscii(first);
    const bool unread = low.find("no images defined") != std::string::npos;
    if ((unread || low.find("insufficient image data") != std::string::npos ||
         low.find("unexpected end-of-file") != std::string::npos || low.find("corrupt image") != std::string::npos) &&
        cutShort(in, from))
      return fail(sfmt("could not read %s: the file is truncated", baseName(in)));
    if (unread)
      return fail(sfmt("could not read %s: ImageMagick found no picture in it (the file is damaged or not a .%s picture)",
                       baseName(in), from));
    std::vector<std::pair<std::string, std::string>> names = {{src, baseName(in)}, {dst, baseName(out)}, {*work + "/", ""}};
    if (!ctx.Tmp.empty()) names.push_back({ctx.Tmp + "/", ""});
    first = mgkTidyError(first, baseName(prog), names);
    return fail("ImageMagick failed: " + mgkFriendlyError(first));
  }
  auto size = fileSize(dst);
  if (!size || *size == 0) return fail("ImageMagick produced no output");
  if (Status st = moveFile(dst, out); !st) return st;
  if (to == "psd" && facts.alpha && facts.grey)
    ctx.note("the grey picture's transparency is flattened onto white: PSD readers take no grey with transparency");
  ctx.progress(1);
  return {};
}

std::optional<std::string> mgkArchiveRoot(const std::vector<engEntry>& entries) {
  std::optional<std::string> root;
  for (const engEntry& e : entries) {
    std::string n = e.name;
    std::replace(n.begin(), n.end(), '\\', '/');
    size_t slash = n.rfind('/');
    std::string last = slash == std::string::npos ? n : n.substr(slash + 1);
    if (last != kProgram) continue;
    std::string folder = slash == std::string::npos ? "" : n.substr(0, slash);
    if (!root || folder.size() < root->size()) root = folder;
  }
  return root;
}

bool mgkRel(const std::string& root, std::string_view stored, std::string& name) {
  std::string n(stored);
  std::replace(n.begin(), n.end(), '\\', '/');
  if (root.empty()) {
    name = n;
  } else {
    if (!n.starts_with(root + "/")) return false;
    name = n.substr(root.size() + 1);
  }
  return !name.empty();
}

Status mgkExtract7z(const std::string& archive, const std::string& dest, const engProgress& progress) {
  auto entries = eng7zEntries(archive);
  if (!entries) return fail(entries.error());
  auto root = mgkArchiveRoot(*entries);
  if (!root) return fail("the ImageMagick download did not contain magick");
  const double n = static_cast<double>(entries->size());
  auto keep = [r = *root](std::string_view stored, std::string& name) { return mgkRel(r, stored, name); };
  auto each = [&](size_t i) {
    if (progress) progress(static_cast<double>(i + 1) / n);
  };
  if (Status st = mkdirAll(dest); !st) return st;
  auto written = engUn7z(archive, dest, keep, nullptr, each);
  if (!written) return fail(written.error());
  return {};
}

mgkDownloadSetting mgkDownload() {
  auto& s = state();
  std::lock_guard g(s.settingMu);
  return s.setting;
}

void mgkSetDownloadForTest(mgkDownloadSetting v) {
  auto& s = state();
  std::lock_guard g(s.settingMu);
  s.setting = std::move(v);
}

Status mgkEnsure(const Cancel& ctx, const engProgress& progress) {
  if (mgkAvailable()) return {};
  const mgkDownloadSetting set = mgkDownload();
  if (set.url.empty() || set.sha256.empty())
    return fail("no ImageMagick download is set up in this build; install the imagemagick package");
  const std::string dir = engDir("magick");
  if (dir.empty()) return fail("there is no engines folder: the home folder is not known");
  const std::string archive = dir + ".7z";
  engProgress part = [&progress](double f) {
    if (progress) progress(f * 0.8);
  };
  auto digest = engDownload(ctx, set.url, archive, part);
  if (!digest) return fail(digest.error());
  struct archiveGuard {
    std::string p;
    ~archiveGuard() { ::unlink(p.c_str()); }
  } removeArchive{archive};
  // Nothing downloaded is unpacked, let alone run, unless it is the very archive the build pins.
  if (*digest != toLowerAscii(trimSpace(set.sha256)))
    return fail(sfmt("the ImageMagick download does not match the pinned checksum (got %s)", *digest));
  const std::string newDir = dir + ".new";
  (void)removeAll(newDir);
  engProgress unpacked = [&progress](double f) {
    if (progress) progress(0.8 + 0.2 * f);
  };
  if (Status st = mgkExtract7z(archive, newDir, unpacked); !st) {
    (void)removeAll(newDir);
    return st;
  }
  std::string notice = "ImageMagick " + set.version + " portable is run as a separate program; it is licensed under the " +
                       "ImageMagick License (Apache 2.0 style), see " + kLicencePage + "\r\n" + "Downloaded from " +
                       set.url + "\r\n" + "SHA-256: " + *digest + "\r\n";
  (void)writeFile(newDir + "/" + kNoticeFile, notice);
  if (Status st = engSwapDir(newDir, dir); !st) {
    (void)removeAll(newDir);
    return st;
  }
  mgkResetCache();
  logf("INFO", "ImageMagick %s installed to %s", set.version, dir);
  if (progress) progress(1);
  if (mgkPath().empty()) return fail("magick not found after the download");
  return {};
}

namespace {

// What a one-picture copy of a file of this kind may leave out; null for a kind of one picture.
const char* frameNote(std::string_view source) {
  if (source == "gif") return "first frame only";
  if (source == "png" || source == "webp") return "first frame if animated";
  if (source == "tiff") return "first page only";
  return nullptr;
}

std::vector<std::string> listBut(std::span<const std::string_view> l, std::string_view but = "") {
  std::vector<std::string> v;
  for (auto x : l)
    if (x != but) v.emplace_back(x);
  return v;
}

}  // namespace

void registerMagickConverters() {
  engineChecks()["magick"] = mgkAvailable;
  engineInstallers()["magick"] = [](const Cancel& c, const std::function<void(double)>& p) { return mgkEnsure(c, p); };
  struct row {
    std::span<const std::string_view> from;
    const char* to;
    int cost;
    const char* label;
  };
  constexpr const char* kLossy = "re-encoded (lossy)";
  constexpr const char* kLossyDefault = "re-encoded (lossy by default)";
  constexpr const char* kLossy8 = "re-encoded (lossy by default, 8 bits per channel)";
  constexpr const char* kFlat = "lossless (flattened, no layers, 8 bits per channel)";
  constexpr const char* kPlaced = "image placed in a PDF";
  const row rows[] = {
      {kExotic, "png", 5, "lossless"}, {kExotic, "jpg", 5, kLossy},     {kExotic, "webp", 5, kLossy},
      {kExotic, "tiff", 5, "lossless"}, {kExotic, "pdf", 5, kPlaced},   {kCommon, "avif", 6, kLossy8},
      {kCommon, "jxl", 6, kLossyDefault}, {kCommon, "jp2", 6, kLossy8}, {kCommon, "dds", 6, kFlat},
      {kCommon, "tga", 6, kFlat},       {kCommon, "pcx", 6, kFlat},     {kCommon, "psd", 6, kFlat},
      {kCommon, "ico", 6, "icon sizes (resized)"}, {kCommon, "pdf", 6, kPlaced},
  };
  auto add = [](std::vector<std::string> from, const row& r, std::string label) {
    registerConverter({.From = std::move(from), .To = r.to, .Engine = "magick", .Cost = r.cost, .Label = std::move(label),
                       .LastStepOnly = std::string_view(r.label) == kPlaced,  // a picture, no text to read back
                       .Can = [to = std::string(r.to)](std::string_view from) { return mgkCan(from, to); },
                       .Run = mgkRun});
  };
  // A target is never among its own sources. A one-picture target of a kind that may hold frames
  // or pages keeps the first only (a PDF keeps them all), and its note says so by source.
  for (const row& r : rows) {
    if (r.from.data() != std::data(kCommon) || std::string_view(r.to) == "pdf") {
      add(listBut(r.from, r.to), r, r.label);
      continue;
    }
    std::vector<std::string> whole;
    for (std::string_view f : r.from)
      if (!frameNote(f)) whole.emplace_back(f);
    add(whole, r, r.label);
    for (std::string_view f : r.from)
      if (const char* note = frameNote(f)) add({std::string(f)}, r, std::string(r.label) + ", " + note);
  }
}

}  // namespace mq
