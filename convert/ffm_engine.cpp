/*
 * Finds ffmpeg and ffprobe, installs them when they are missing, and asks them what they can do
 * and what a media file holds. ffmPath is the common way to a tool: it searches the engine, data
 * and program folders and then PATH, and keeps what it found. ffmEnsure downloads an archive,
 * checks its digest, unpacks it beside its final place and swaps it in. ffmProbe runs a confined
 * ffprobe, limited to the formats ffmInputGuard allows, and ffmParseProbe turns its JSON into an
 * ffmInfo. The tool paths, the H.264 choice and the download setting are shared by all threads
 * through state(), each under its own mutex.
 */
#include "convert/ffm_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "base/askonce.h"
#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/ourtemp.h"
#include "base/proc.h"
#include "base/sandbox.h"
#include "base/str.h"

#ifndef MQ_FFMPEG_URL
// The build may define this and the two macros below; the values here apply only when it does not.
#define MQ_FFMPEG_URL ""
#endif
#ifndef MQ_FFMPEG_SHA256
#define MQ_FFMPEG_SHA256 ""
#endif
#ifndef MQ_FFMPEG_SOURCE
#define MQ_FFMPEG_SOURCE ""
#endif

namespace mq {

namespace {

// Used as a folder name: ffmSearchDirs looks below it in the user's data folder and in /opt.
constexpr const char* kCompanion = "Corvanthrope";
constexpr const char* kLegalPage = "https://ffmpeg.org/legal.html";
constexpr const char* kNoticeFile = "MARROWQUILL-NOTICE.txt";
// How long ffmpeg may take to list what it can do.
constexpr long long kAskMs = 20000;

// getenv gives null for an unset variable, and a std::string must not be built from null. Unset
// and empty therefore look the same to callers.
std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// readlink writes no terminating zero, so the string is built from the returned length. On failure
// the result is empty, and ffmSearchDirs then leaves out the program's own folders.
std::string exeFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return dirName(std::string(buf, static_cast<size_t>(n)));
}

// The tool cache and the H.264 choice; never destroyed, as job workers may outlive static teardown.
struct ffmState {
  std::mutex cacheMu;
  // std::less<> lets ffmPath look up a string_view without making a string of it first.
  std::map<std::string, std::string, std::less<>> cache;
  // Guards chosen and choice. ffmH264Encoder holds it while ffmPath takes cacheMu, so code that
  // needs both has to lock them in that order.
  std::mutex choiceMu;
  // Kept apart from choice because an empty choice is an answer too: no usable H.264 encoder.
  bool chosen = false;
  std::string choice;
  std::mutex settingMu;
  ffmDownloadSetting setting{MQ_FFMPEG_URL, MQ_FFMPEG_SHA256, MQ_FFMPEG_SOURCE};
  std::atomic<long long> askMs{kAskMs};
};
ffmState& state() {
  static ffmState* s = new ffmState;
  return *s;
}

// A JSON member read into its expected kind: missing or null is absent, another kind an error.
template <class T>
Status member(const Json& obj, const char* key, T& out, bool& present) {
  // Cleared on every call, so one flag can serve many reads, but it speaks only for the latest
  // one.
  present = false;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  try {
    // get throws when the value does not fit T. present is set only after it returned, and the
    // exception becomes an error that names the key and the kind found.
    out = it->template get<T>();
    present = true;
    return {};
  } catch (const std::exception&) {
    return fail(sfmt("invalid ffprobe report: %s is %s", key, it->type_name()));
  }
}

std::chrono::milliseconds askLimit() { return std::chrono::milliseconds(state().askMs.load()); }

// Text that is no number, such as "N/A", and values that are not positive all give 0, which
// ffmParseProbe takes as a duration not known yet.
double numberText(const std::string& s) {
  auto v = parseDouble(trimSpace(s));
  return v && *v > 0 ? *v : 0;
}

}  // namespace

std::vector<std::string> ffmSearchDirs(const std::function<std::string(const char*)>& getenv,
                                       const std::string& exeDir) {
  // The order is the priority, since ffmFindIn takes the first match: the engines folder, the
  // user's data folder, /opt, and last the folder of the running program.
  std::vector<std::string> dirs;
  std::string root = engRootFrom(getenv);
  if (!root.empty()) {
    dirs.push_back(root + "/ffmpeg/bin");
    dirs.push_back(root + "/ffmpeg");
  }
  auto companion = [&](const std::string& base) {
    std::string tools = base + "/" + kCompanion + "/tools";
    dirs.push_back(tools + "/ffmpeg/bin");
    dirs.push_back(tools + "/ffmpeg");
    dirs.push_back(tools);
  };
  std::string data = getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask. With HOME=/home/u the folder is
  // then /home/u/.local/share, and with no absolute HOME either it is skipped.
  if (!absolute(data)) {
    std::string home = getenv("HOME");
    data = absolute(home) ? home + "/.local/share" : "";
  }
  if (!data.empty()) companion(cleanPath(data));
  companion("/opt");
  if (absolute(exeDir)) {
    std::string e = cleanPath(exeDir);
    for (const char* sub : {"tools/ffmpeg/bin", "tools/ffmpeg", "tools", "ffmpeg/bin"}) dirs.push_back(joinPath(e, sub));
    dirs.push_back(e);
  }
  return dirs;
}

std::string ffmFindIn(std::string_view name, const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs) {
    std::string p = d + "/" + std::string(name);
    if (isRunnable(p)) return p;
  }
  return "";
}

std::string ffmPath(std::string_view name) {
  auto& s = state();
  std::lock_guard g(s.cacheMu);
  if (auto it = s.cache.find(name); it != s.cache.end()) {
    // The file may have been removed since it was found, so a kept path is checked on each call,
    // and a stale one is dropped and searched for again.
    if (isRunnable(it->second)) return it->second;
    s.cache.erase(it);
  }
  std::string found = ffmFindIn(name, ffmSearchDirs(envOf, exeFolder()));
  if (found.empty()) found = findOnPath(name);
  if (!found.empty() && found[0] != '/') found.clear();  // a name with a "/" is not a tool name
  // Only hits are kept. A tool installed while the program runs is thus found by the next call.
  if (!found.empty()) s.cache.emplace(std::string(name), found);
  return found;
}

void ffmResetCache() {
  auto& s = state();
  {
    // The inner block gives cacheMu back before choiceMu is taken. Holding both in this order
    // could deadlock with ffmH264Encoder, which takes them the other way round.
    std::lock_guard g(s.cacheMu);
    s.cache.clear();
  }
  std::lock_guard g(s.choiceMu);
  s.chosen = false;
  s.choice.clear();
}

bool ffmAvailable() { return !ffmPath(kFfmTools.ffmpeg).empty() && !ffmPath(kFfmTools.ffprobe).empty(); }

// Keeps what lies under bin in the archive's single top folder and drops that folder's name:
// "x/bin/ffmpeg" becomes "bin/ffmpeg", while "x/doc/a.txt" is refused. An entry with an empty last
// part is refused too.
bool ffmZipKeep(std::string_view stored, std::string& name) {
  std::vector<std::string> parts = split(stored, "/");
  if (parts.size() < 3 || parts[1] != "bin" || parts.back().empty()) return false;
  name = "bin";
  for (size_t i = 2; i < parts.size(); ++i) name += "/" + parts[i];
  return true;
}

// Returns a copy made under the lock, so that address, digest and source belong to the same
// setting.
ffmDownloadSetting ffmDownload() {
  auto& s = state();
  std::lock_guard g(s.settingMu);
  return s.setting;
}

void ffmSetDownloadForTest(ffmDownloadSetting v) {
  auto& s = state();
  std::lock_guard g(s.settingMu);
  s.setting = std::move(v);
}

Status ffmEnsure(const Cancel& ctx, const engProgress& progress) {
  if (ffmAvailable()) return {};
  const ffmDownloadSetting set = ffmDownload();
  if (set.url.empty() || set.sha256.empty())
    return fail("no FFmpeg download is set up in this build; install the ffmpeg package");
  const std::string dir = engDir("ffmpeg");
  if (dir.empty()) return fail("there is no engines folder: the home folder is not known");
  const std::string zip = dir + ".zip";
  // The download fills the first nine tenths of the progress: half of it reports 0.45. The last
  // tenth is left for unpacking and swapping, and 1 is reported once the new folder is in place.
  engProgress part = [&progress](double f) {
    if (progress) progress(f * 0.9);
  };
  auto digest = engDownload(ctx, set.url, zip, part);
  if (!digest) return fail(digest.error());
  // Made once the download has succeeded, so the zip is deleted on each way out from here, success
  // included.
  struct zipGuard {
    std::string p;
    ~zipGuard() { ::unlink(p.c_str()); }
  } removeZip{zip};
  // Nothing downloaded is unpacked, let alone run, unless it is the very archive the build pins.
  if (*digest != toLowerAscii(trimSpace(set.sha256)))
    return fail(sfmt("the FFmpeg download does not match the pinned checksum (got %s)", *digest));

  // Unpacking goes to a folder beside the real one, so a failure halfway leaves the present
  // installation as it was. What an earlier attempt may have left there is removed first.
  const std::string newDir = dir + ".new";
  (void)removeAll(newDir);
  auto n = engUnzip(zip, newDir, ffmZipKeep);
  if (!n) {
    (void)removeAll(newDir);
    return fail(n.error());
  }
  if (*n == 0 || !isRegular(newDir + "/bin/" + kFfmTools.ffmpeg)) {
    (void)removeAll(newDir);
    return fail("the FFmpeg download did not contain bin/ffmpeg");
  }
  // The notice is written before the swap and so arrives together with the program. If it cannot
  // be written, the installation still goes on.
  std::string notice = std::string("FFmpeg (LGPL 2.1 or later) is run as a separate program. Marrowquill does not own "
                                   "FFmpeg; see ") +
                       kLegalPage + ". Source for this build: " + set.source + ".\r\n" + "Downloaded from " + set.url +
                       "\r\n" + "SHA-256 of the zip: " + *digest + "\r\n";
  (void)writeFile(newDir + "/" + kNoticeFile, notice);
  if (Status st = engSwapDir(newDir, dir); !st) {
    (void)removeAll(newDir);
    return st;
  }
  // Has to follow the swap. An H.264 choice made while no ffmpeg was there is remembered as empty,
  // and would otherwise stay so after the installation.
  ffmResetCache();
  logf("INFO", "FFmpeg installed to %s (zip sha256 %s)", dir, *digest);
  if (progress) progress(1);
  if (!ffmAvailable()) return fail("ffmpeg not found after the download");
  return {};
}

// --- probing ---

Result<ffmInfo> ffmParseProbe(std::string_view json) {
  // A report that is not a JSON object, or has a member of the wrong kind, is an error. Missing or
  // null members are not: they leave their defaults.
  auto doc = jsonDecode(json);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("invalid ffprobe report: not an object");
  ffmInfo info;
  bool present = false;
  if (auto f = doc->find("format"); f != doc->end() && !f->is_null()) {
    if (!f->is_object()) return fail("invalid ffprobe report: format is " + std::string(f->type_name()));
    std::string d;
    if (Status st = member(*f, "duration", d, present); !st) return fail(st.error());
    // The container's duration comes first. A stream's own duration is used further down only
    // while this one is still 0.
    if (present) info.Duration = numberText(d);
  }
  auto streams = doc->find("streams");
  if (streams == doc->end() || streams->is_null()) return info;
  if (!streams->is_array()) return fail("invalid ffprobe report: streams is " + std::string(streams->type_name()));
  // Mark that the first audio and the first real video stream have been taken. Later ones do not
  // overwrite the single-value fields.
  bool audio = false, video = false;
  for (const Json& s : *streams) {
    if (!s.is_object()) return fail("invalid ffprobe report: a stream is " + std::string(s.type_name()));
    // Declared inside the loop, so a member missing from one stream does not keep the value of the
    // stream before it. ffprobe writes bits_per_raw_sample as text and bits_per_sample as a
    // number, hence the two types.
    std::string type, codec, rawBits, dur;
    int width = 0, height = 0, bits = 0, attached = 0, channels = 0;
    for (Status st : {member(s, "codec_type", type, present), member(s, "codec_name", codec, present),
                      member(s, "channels", channels, present),
                      member(s, "width", width, present), member(s, "height", height, present),
                      member(s, "bits_per_raw_sample", rawBits, present), member(s, "bits_per_sample", bits, present),
                      member(s, "duration", dur, present)})
      if (!st) return fail(st.error());
    if (auto d = s.find("disposition"); d != s.end() && d->is_object())
      if (Status st = member(*d, "attached_pic", attached, present); !st) return fail(st.error());
    // Both lists grow together, even when the codec or channel count is missing, so a position in
    // them matches ffmpeg's audio stream number, as in 0:a:1.
    if (type == "audio") info.ACodecs.push_back(codec), info.AChannels.push_back(channels);
    if (type == "subtitle") info.SCodecs.push_back(codec);
    if (type == "audio" && !audio) {
      audio = true;
      info.HasAudio = true;
      info.ACodec = codec;
      info.Bits = bits;
      info.Channels = channels;
      // The raw depth wins when it is there: ffprobe reports 24-bit flac with bits_per_sample 0
      // and bits_per_raw_sample "24", which gives 24. The upper limit keeps the cast to int in
      // range.
      if (auto raw = parseInt(trimSpace(rawBits)); raw && *raw > 0 && *raw < 1024) info.Bits = static_cast<int>(*raw);
      if (info.Duration == 0) info.Duration = numberText(dur);
    } else if (type == "video" && attached != 1 && !video) {
      // Attached pictures do not get here, so an mp3 with cover art does not count as video.
      video = true;
      info.HasVideo = true;
      info.VCodec = codec;
      info.Width = width;
      info.Height = height;
      if (info.Duration == 0) info.Duration = numberText(dur);
    }
  }
  return info;
}

std::vector<std::string> ffmParseFormats(std::string_view listing) {
  std::vector<std::string> names;
  // Rows count only after the "--" line. The legend above it would otherwise be read as entries:
  // "D. = Demuxing supported" would give the name "=".
  bool table = false;
  for (const std::string& line : split(listing, "\n")) {
    std::string_view l = trimSpace(line);
    if (l == "--") {
      table = true;
      continue;
    }
    if (!table || l.empty()) continue;
    size_t sp = l.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    std::string_view flags = l.substr(0, sp), rest = trimSpace(l.substr(sp));
    // The flag column may hold only these letters and has to include D. An entry that can just be
    // written, flagged E, is left out.
    if (flags.find_first_not_of("DEd.") != std::string_view::npos || flags.find('D') == std::string_view::npos) continue;
    std::string_view name = rest.substr(0, rest.find_first_of(" \t"));
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

// One entry can carry several names, as "mov,mp4" does, and a single refused part drops it whole.
// With the demuxers "mov,mp4", "concat" and "alsa" and the device "alsa" the result is "mov,mp4".
std::string ffmSafeDemuxers(const std::vector<std::string>& demuxers, const std::vector<std::string>& devices) {
  // Demuxers that open what a file names: other files, addresses, a filter graph's sources.
  static const std::set<std::string, std::less<>> kRefused = {
      "hls", "applehttp", "concat", "dash", "image2", "imf", "sdp", "rtp", "rtsp", "sap", "webm_dash_manifest",
      "lavfi", "avisynth", "vapoursynth", "mpd", "bluray", "dvdvideo"};
  std::string out;
  for (const std::string& d : demuxers) {
    bool refused = std::find(devices.begin(), devices.end(), d) != devices.end();
    for (const std::string& part : split(d, ","))
      if (kRefused.contains(part)) refused = true;
    if (refused) continue;
    if (!out.empty()) out += ",";
    out += d;
  }
  return out;
}

Result<std::vector<std::string>> ffmInputGuard(const std::string& prog) {
  const std::string name = baseName(prog);
  // The question's text and the program's path go in together, which keeps this answer apart from
  // the list of encoders asked of the same program.
  auto allowed = askOnce("ffmpeg's demuxers less its devices\n" + prog, {prog}, [&]() -> Result<std::string> {
    auto listing = [&](const char* what) -> Result<std::vector<std::string>> {
      ProcSpec spec;
      spec.argv = {prog, "-hide_banner", what};
      spec.timeout = askLimit();
      spec.killGrace = std::chrono::milliseconds(0);
      auto r = runProcess(spec);
      if (!r) return fail(r.error());
      if (r->timedOut) return fail(sfmt("%s %s did not answer", name, what));
      if (r->status != 0) return fail(sfmt("%s %s failed", name, what));
      return ffmParseFormats(r->out);
    };
    auto demuxers = listing("-demuxers");
    if (!demuxers) return fail(demuxers.error());
    // ffmpeg lists its capture devices among the demuxers, so they are asked for separately and
    // taken out. If this second listing fails, the whole guard fails, rather than passing on a
    // list with devices in it.
    auto devices = listing("-devices");
    if (!devices) return fail(devices.error());
    std::string safe = ffmSafeDemuxers(*demuxers, *devices);
    if (safe.empty()) return fail(sfmt("%s -demuxers listed none", name));
    return safe;
  });
  // Without the list it would read playlists and lists that name other files: it is not run.
  if (!allowed)
    return fail(sfmt("could not learn which formats %s may read (%s), so it is not run", name, allowed.error().text()));
  // Options for the command line ahead of the input: ffmpeg may then open nothing but local files,
  // and only in the listed formats.
  return std::vector<std::string>{"-protocol_whitelist", "file", "-format_whitelist", *allowed};
}

void ffmSetAskLimitForTest(std::chrono::milliseconds limit) {
  // A limit of zero or less brings the usual one back.
  state().askMs = limit.count() > 0 ? limit.count() : kAskMs;
}

Result<ffmInfo> ffmProbe(const Cancel& ctx, const std::string& path) {
  std::string prog = ffmPath(kFfmTools.ffprobe);
  if (prog.empty()) return fail("ffprobe is not available");
  // Made from the caller's path, so the message names the user's file and not the copy's name
  // inside the work folder.
  const std::string unreadable = sfmt("could not read %s as media", baseName(path));
  ProcSpec spec;
  spec.argv = {prog, "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"};
  auto guard = ffmInputGuard(prog);
  if (!guard) return fail(guard.error());
  spec.argv.insert(spec.argv.end(), guard->begin(), guard->end());
  // The file alone, read-only, under a name of ours that ffprobe cannot misread.
  auto work = makeWorkDir("marrowquill-ffm-");
  if (!work) return fail(work.error());
  // The extension is kept as a hint to the format, but without percent signs, which could be read
  // as a numbering pattern: "clip.m%4v" becomes "media.m4v".
  const std::string inside = work->path() + "/media" + replaceAll(extWithDot(path), "%", "");
  spec.argv.push_back(inside);
  if (!engineConfine(engineKind::Ffprobe, spec, {.work = work->path(), .input = path, .inputAt = inside})) return fail(unreadable);
  // 64 << 20 is 67108864 bytes, or 64 MiB, as the limit for the report.
  spec.maxOut = 64u << 20;
  auto r = runProcess(spec, ctx);
  // A failed start, a bad exit status, a cancelled run and empty output all give the same message.
  // With "-v quiet" ffprobe does not say why it failed.
  if (!r || r->status != 0 || r->cancelled || trimSpace(r->out).empty()) return fail(unreadable);
  return ffmParseProbe(r->out);
}

double ffmParseTime(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return -1;
  double v = 0;
  for (const std::string& part : split(t, ":")) {
    auto p = parseDouble(trimSpace(part));
    if (!p || *p < 0) return -1;
    // Each part moves the earlier ones up by a factor of 60: "1:02:03.5" goes 1, 62, 3723.5. Parts
    // are not held below 60, so "90:00" is 5400. Negative or unreadable parts give -1, which
    // cannot be mistaken for a time.
    v = v * 60 + *p;
  }
  return v;
}

std::set<std::string> ffmParseEncoders(std::string_view text) {
  std::set<std::string> names;
  for (const std::string& line : split(text, "\n")) {
    // The first two words of a line are enough: six flag characters beginning with V, A or S, then
    // the name. " V....D libx264 ..." gives libx264.
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size() && words.size() < 2) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) words.emplace_back(line.substr(i, j - i));
      i = j;
    }
    if (words.size() == 2 && words[0].size() == 6 && (words[0][0] == 'V' || words[0][0] == 'A' || words[0][0] == 'S'))
      names.insert(words[1]);
  }
  return names;
}

// libx264 needs only to be listed, as it runs on the processor alone. The others depend on
// hardware or system support that a listing does not prove, so each has to pass the trial, and the
// first that does is taken.
std::string ffmPickH264(const std::set<std::string>& listing, const std::function<bool(const std::string&)>& trial) {
  if (listing.contains("libx264")) return "libx264";
  for (const char* enc : {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"})
    if (listing.contains(enc) && trial && trial(enc)) return enc;
  return "";
}

std::set<std::string> ffmListEncoders(const std::string& prog) {
  auto listing = askOnce("ffmpeg's -encoders\n" + prog, {prog}, [&]() -> Result<std::string> {
    ProcSpec list;
    list.argv = {prog, "-hide_banner", "-encoders"};
    list.timeout = askLimit();
    list.killGrace = std::chrono::milliseconds(0);
    auto r = runProcess(list);
    // An answer without a single encoder counts as a failure, so it is not handed on as a listing.
    if (!r || r->status != 0 || ffmParseEncoders(r->out).empty()) return fail("ffmpeg would not list its encoders");
    return r->out;
  });
  // On failure the set is empty, and ffmPickH264 then finds no encoder.
  return listing ? ffmParseEncoders(*listing) : std::set<std::string>{};
}

std::string ffmH264Encoder() {
  auto& s = state();
  // Held through the listing and the trials, so a second caller waits for the answer instead of
  // running them again. That can take a while, as each trial may last up to 20 seconds.
  std::lock_guard g(s.choiceMu);
  if (s.chosen) return s.choice;
  std::string prog = ffmPath(kFfmTools.ffmpeg);
  std::string choice;
  if (!prog.empty()) {
    std::set<std::string> names = ffmListEncoders(prog);
    choice = ffmPickH264(names, [&](const std::string& enc) {
      ProcSpec t;
      // Encodes 0.3 seconds of a generated picture at 30 frames a second, about 9 frames, and
      // throws the result away. That is enough to show whether the encoder opens and works on this
      // machine.
      t.argv = {prog, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "0.3", "-c:v", enc,
                "-f", "null", "-"};
      t.captureOut = false;
      t.timeout = std::chrono::seconds(20);
      auto tr = runProcess(t);
      return tr && !tr->timedOut && tr->status == 0;
    });
  }
  s.choice = choice;
  // Set even when nothing was found, so the trials are not repeated until ffmResetCache clears it.
  s.chosen = true;
  return choice;
}

}  // namespace mq
