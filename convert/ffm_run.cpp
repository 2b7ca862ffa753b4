/*
 * Carries out the conversions that ffmpeg offers and registers them with their costs and labels. A
 * registered run function probes the source, sets up a work folder with neutral file names, has
 * the arguments built for those names and passes them to ffmRun. That function adds the input
 * guard, confines the process, follows its progress lines and turns the way it ended into a
 * Status. The work folder belongs to a source object, which must stay alive until ffmRun has
 * returned.
 */
#include "convert/ffm_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/sandbox.h"
#include "base/str.h"
#include "convert/ffm_engine.h"

namespace mq {

namespace {

// A progress line longer than this is no progress line; nothing more of it is kept.
constexpr size_t kMaxLine = 4096;

// Needed because ffmpeg can end successfully without having written a picture. Stops at the first
// match; a folder that cannot be opened counts as having no frames.
bool anyFrame(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with("frame_") && n.ends_with(".png")) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A run's files as ffmpeg sees them: in a work folder of the run, the source read-only under a name
// of ours and the output (a file made empty first, or the frames' folder) at a name of ours.
struct source {
  ffmInfo info;
  // The paths for ffmpeg's command line, both inside the work folder; the user's own paths are in
  // files.
  std::string in, out;
  ffmRunFiles files;
  std::string work;  // removed with the source
  source() = default;
  // Needed to return a source inside a Result. The exchange leaves the old object's work empty for
  // certain, which a plain string move does not promise; otherwise the old object's destructor
  // could delete the folder still in use.
  source(source&& o) noexcept
      : info(o.info), in(std::move(o.in)), out(std::move(o.out)), files(std::move(o.files)),
        work(std::exchange(o.work, std::string())) {}
  // Assignment would first have to remove the folder already held; nothing here needs it.
  source& operator=(source&&) = delete;
  ~source() {
    if (!work.empty()) (void)removeAll(work);
  }
};

// Probes first, so an unreadable file fails before a work folder is made. Nothing is written to
// out here: ffmRun creates it from files.create, and an existing folder as out means the run
// writes frames.
Result<source> probeSource(convCtx& ctx, const std::string& in, const std::string& out) {
  source s;
  auto info = ffmProbe(ctx.Ctx, in);
  if (!info) {
    // A probe cut short by Stop says so, not that the file is unreadable.
    if (ctx.cancelled()) return fail("cancelled");
    return fail(info.error());
  }
  s.info = *info;
  auto work = makeTempDir("ffm-", ctx.Tmp);
  if (!work) return fail(work.error());
  // Set as soon as the folder exists, so that every return from here on removes it.
  s.work = *work;
  // Only the extension of the user's name is kept, less any "%", which ffmpeg could read as a
  // number pattern: "50%d.m%4v" becomes "source.m4v".
  s.in = *work + "/source" + replaceAll(extWithDot(in), "%", "");
  if (isDir(out)) {
    s.out = *work + "/frames";
  } else {
    // The output is written where it belongs through a name of ours.
    s.out = *work + "/output" + replaceAll(extWithDot(out), "%", "");
    s.files.create = out;
  }
  // The write limit is worked out from ctx.Source when that is set, else from the input. ffmRun
  // makes the same choice for its error text, so the two must stay alike.
  s.files.files = {.work = *work, .input = in, .inputAt = s.in, .writable = {*work}, .outputs = {{out, s.out}},
                   .writeLimit = engineWriteLimit(ctx.Source.empty() ? in : ctx.Source)};
  // Pairs of our name and the user's, replaced in this order in ffmpeg's error text. The bare
  // folder comes last: taken first, it would turn "<work>/source.mp4" into "source.mp4", and the
  // first pair would no longer match.
  s.files.names = {{s.in, baseName(in)}, {s.out, baseName(out)}, {*work + "/", ""}};
  return s;
}

Result<source> videoSource(convCtx& ctx, const std::string& in, const std::string& out) {
  auto s = probeSource(ctx, in, out);
  if (!s) return s;
  // A cover picture does not count as video, so a song with one is refused here. The return
  // destroys the source and with it the work folder.
  if (!s->info.HasVideo) return fail("the file has no video track");
  return s;
}

}  // namespace

// "-y" is required because ffmRun creates the output before ffmpeg starts, and ffmpeg would
// otherwise decline to overwrite it. "-progress pipe:1" sends key=value lines to standard output,
// where ffmRun reads them, while "-nostats" and "-loglevel error" keep standard error for the
// words a failure is reported with. The vector is deliberately not freed, so the reference stays
// valid even during program exit.
const std::vector<std::string>& ffmGlobalArgs() {
  static const auto* args = new std::vector<std::string>{"-hide_banner", "-y",      "-nostdin",  "-nostats",
                                                         "-progress",    "pipe:1",  "-loglevel", "error"};
  return *args;
}

// Turns a position in microseconds into a share of the expected seconds: "out_time_us=5000000"
// with 20 expected is 5 / 20 = 0.25. Other keys, and values that are no number such as "N/A", give
// nullopt.
std::optional<double> ffmParseProgress(std::string_view line, double expected) {
  std::string_view t = trimSpace(line);
  std::string_view rest;
  if (t.starts_with("out_time_us=")) rest = t.substr(12);
  else if (t.starts_with("out_time_ms=")) rest = t.substr(12);  // also microseconds, despite its name
  else return std::nullopt;
  auto n = parseInt(rest);
  // Written as !(expected > 0) so that a NaN is refused along with zero and negative lengths,
  // before the division.
  if (!n || *n < 0 || !(expected > 0)) return std::nullopt;
  double f = static_cast<double>(*n) / 1e6 / expected;
  // The output may run a little past the expected length; the share still stops at 1.
  return std::clamp(f, 0.0, 1.0);
}

// Runs ffmpeg once with args, which bring their own "-i" and output. An expected length of 0 gives
// no progress until the final 1. The end is judged in a fixed order: cancelled, write limit
// passed, success, then failure with ffmpeg's own words.
Status ffmRun(convCtx& ctx, const ffmArgs& args, double expected, const ffmRunFiles& files) {
  std::string prog = ffmPath(kFfmTools.ffmpeg);
  if (prog.empty()) return fail("ffmpeg is not available");
  ProcSpec spec;
  spec.argv.push_back(prog);
  const auto& global = ffmGlobalArgs();
  spec.argv.insert(spec.argv.end(), global.begin(), global.end());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // The input is read by itself alone: no playlist, list or pattern may name another file.
  if (auto i = std::find(spec.argv.begin() + 1, spec.argv.end(), "-i"); i != spec.argv.end()) {
    // ffmpeg applies options to the next file named after them, so the guard has to stand directly
    // before "-i". Without a guard the run is given up.
    auto guard = ffmInputGuard(prog);
    if (!guard) return fail(guard.error());
    spec.argv.insert(i, guard->begin(), guard->end());
  }
  // The output is there first, made by us so it can be shown, and taken away again when the run fails.
  bool made = false;
  // A file that is already there is neither created nor marked as ours, so a failed run does not
  // delete it.
  if (!files.create.empty() && !pathExists(files.create)) {
    // O_EXCL makes this fail if something took the name since the check above, so the file removed
    // after a failure is one that was created here.
    int fd = ::open(files.create.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sysError("create " + files.create, errno));
    ::close(fd);
    made = true;
  }
  // Covers every return below, whatever the reason; only an exit status of 0 disarms it.
  struct madeGuard {
    std::string path;
    bool armed;
    ~madeGuard() {
      if (armed) ::unlink(path.c_str());
    }
  } unmake{made ? files.create : std::string(), made};
  // If the confinement cannot be set up, the run ends before ffmpeg has started.
  if (auto st = engineConfine(engineKind::Ffmpeg, spec, files.files); !st) return fail(st.error());
  // Standard output goes to onOut piece by piece; a long run prints progress all the time, and
  // none of it is needed afterwards.
  spec.captureOut = false;
  spec.killGrace = std::chrono::milliseconds(0);  // Stop means now, not after ffmpeg has tidied up
  std::string line;
  bool overlong = false;
  // Clears both the text and the overlong mark, so one oversized line is skipped whole and the
  // next starts fresh.
  auto onLine = [&] {
    if (!overlong)
      if (auto f = ffmParseProgress(line, expected)) ctx.progress(*f);
    line.clear();
    overlong = false;
  };
  // A chunk can end in the middle of a line, so line keeps its beginning until the newline arrives
  // in a later chunk.
  spec.onOut = [&](std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n') {
        onLine();
      } else if (line.size() < kMaxLine) {
        line += c;
      } else {
        overlong = true;
      }
    }
  };
  auto r = runProcess(spec, ctx.Ctx);
  if (!r) return fail(r.error());
  // Output that ends without a newline leaves its last line here, not yet looked at.
  if (!line.empty()) onLine();
  // Asked before the status, because a stopped ffmpeg also ends with a bad one and would be
  // reported as a failure. A run that finished just as Stop came counts as cancelled too, and the
  // file made for it is removed.
  if (r->cancelled || ctx.cancelled()) return fail("cancelled");
  if (r->fileLimitPassed) return fail(engineWriteLimitError(ctx.Source.empty() ? files.files.input : ctx.Source));
  if (r->status == 0) {
    unmake.armed = false;
    ctx.progress(1);
    return {};
  }
  std::string why = r->errTail;
  // Its words name the user's files, not our names for them.
  for (const auto& [ours, theirs] : files.names)
    if (!ours.empty()) why = replaceAll(why, ours, theirs);
  // Used when ffmpeg said nothing. A status above 128 stands for 128 plus the signal number, so
  // 137 reads as signal 9.
  if (why.empty()) why = r->timedOut ? "timed out" : r->status > 128 ? sfmt("killed by signal %d", r->status - 128) : sfmt("exit status %d", r->status);
  return fail("ffmpeg failed: " + why);
}

// Refuses a source without sound before ffmpeg is started. The target format comes from the
// extension of out, not from our name for it.
Status ffmAudioRun(convCtx& ctx, const std::string& in, const std::string& out) {
  auto s = probeSource(ctx, in, out);
  if (!s) return fail(s.error());
  if (!s->info.HasAudio) return fail("the file has no audio track");
  const std::string target = fileExt(out);
  Status done = ffmRun(ctx, ffmAudioArgs(s->in, s->out, target, ctx.Opts, s->info), ffmDuration(s->info, ctx.Opts), s->files);
  // What FLAC could not hold is told with the file it was cut from.
  const bool floating = s->info.ACodec.starts_with("pcm_f");
  // The note is given only after a successful run. "pcm_f32le" counts as floating point whatever
  // its bits; integer sound of 32 bits is told as cut to 24; sound of 24 bits, or of unknown depth
  // (0), gives no note.
  if (done && target == "flac" && (floating || s->info.Bits > 24))
    ctx.note(floating ? "the floating-point sound is made 24-bit integers: FLAC holds no floating point"
                      : sfmt("the sound's %d bits a sample are cut to 24: FLAC holds no more", s->info.Bits));
  return done;
}

Status ffmVideoRun(convCtx& ctx, const std::string& in, const std::string& out) {
  auto s = videoSource(ctx, in, out);
  if (!s) return fail(s.error());
  const std::string target = fileExt(out);
  // For webm and wmv the H.264 encoder is left empty and not asked for, because the first call to
  // ffmH264Encoder may have to run ffmpeg for its listing and for trials.
  const std::string h264 = target == "webm" || target == "wmv" ? "" : ffmH264Encoder();
  return ffmRun(ctx, ffmVideoArgs(s->in, s->out, target, ctx.Opts, s->info, h264), ffmDuration(s->info, ctx.Opts),
                s->files);
}

Status ffmGifRun(convCtx& ctx, const std::string& in, const std::string& out) {
  auto s = videoSource(ctx, in, out);
  if (!s) return fail(s.error());
  return ffmRun(ctx, ffmGifArgs(s->in, s->out, ctx.Opts), ffmDuration(s->info, ctx.Opts), s->files);
}

// Expects out to be an existing folder: probeSource then gives ffmpeg the name "frames" for it and
// asks for no output file to be created.
Status ffmFramesRun(convCtx& ctx, const std::string& in, const std::string& out) {
  auto s = videoSource(ctx, in, out);
  if (!s) return fail(s.error());
  if (Status st = ffmRun(ctx, ffmFramesArgs(s->in, s->out, ctx.Opts), ffmDuration(s->info, ctx.Opts), s->files); !st)
    return st;
  // Looks in the user's folder rather than under our name for it, so it checks what really arrived
  // there.
  if (!anyFrame(out)) return fail("no frames were produced");
  return {};
}

// Takes one picture at the "at" option. A successful exit is not proof of a picture, so the size
// of the output is checked afterwards.
Status ffmThumbRun(convCtx& ctx, const std::string& in, const std::string& out) {
  auto s = videoSource(ctx, in, out);
  if (!s) return fail(s.error());
  double at = ffmParseTime(ctx.Opts.Str("at", ""));
  // A missing or unreadable time gives -1 and falls back to second 1, or to the middle of a source
  // shorter than 2 seconds: 1.2 seconds gives 0.6. An unknown length (0) also gives 1, since the
  // first test fails.
  if (at < 0) at = s->info.Duration > 0 && s->info.Duration / 2 < 1 ? s->info.Duration / 2 : 1;
  if (Status st = ffmRun(ctx, ffmThumbArgs(s->in, s->out, at), 0, s->files); !st) return st;
  // When there is no frame at that time, ffmpeg can still end with status 0, leaving the empty
  // file that ffmRun created.
  auto size = fileSize(out);
  if (!size || *size == 0) return fail("there is no frame at that time");
  return {};
}

namespace {

using list = std::initializer_list<const char*>;

// Serves as the source list of the video rows. mpg is read but is no target in the table. gif is
// left out so that the row making a gif does not name it as its own source; videoBut and withGif
// add it where it is wanted.
constexpr const char* kVideo[] = {"mp4", "mkv", "mov", "avi", "webm", "wmv", "flv", "ts", "m4v", "3gp", "mpg"};
// The labels describe what the argument builders do with the streams, so a change there needs the
// matching text changed here.
constexpr const char* kReencoded = "re-encoded (lossy)";
constexpr const char* kNoFurtherLoss = "no further loss (the source was already lossy)";
constexpr const char* kRemuxed = "remuxed, no quality loss";
constexpr const char* kAacRemux = "remuxed when the audio is AAC, else re-encoded (lossy)";
constexpr const char* kFits = "remuxed when the streams fit (no quality loss), else re-encoded (lossy)";
// What each container keeps of the tracks: every audio track but in FLV, subtitles where it has a form for them.
constexpr const char* kFitsTimedText =
    "remuxed when the streams fit (no quality loss), else re-encoded (lossy), text subtitles as timed text, picture "
    "subtitles dropped";
constexpr const char* kFitsWebVTT =
    "remuxed when the streams fit (no quality loss), else re-encoded (lossy), text subtitles as WebVTT, picture "
    "subtitles dropped";
constexpr const char* kFitsNoSubtitles =
    "remuxed when the streams fit (no quality loss), else re-encoded (lossy), subtitles dropped";
constexpr const char* kFitsWmv =
    "remuxed when the streams fit (no quality loss), else re-encoded (lossy, more than two channels mixed down to "
    "stereo), subtitles dropped";
constexpr const char* kFitsFlv =
    "remuxed when the streams fit (no quality loss), else re-encoded (lossy), first audio track only, subtitles dropped";
// FLAC holds integers of 24 bits at most (as ffmpeg writes it): WAV and AIFF hold deeper sound.
constexpr const char* kFlacDepth = "lossless up to 24 bits a sample (deeper or floating-point sound is made 24-bit)";
// The WMA and MP3 encoders take at most two channels.
constexpr const char* kStereo = "re-encoded (lossy), more than two channels mixed down to stereo";
// Matroska takes most audio codecs as they are; a stream it cannot take becomes FLAC of its sound.
constexpr const char* kMkaFits =
    "remuxed when Matroska takes the audio codec (no quality loss), else re-encoded as FLAC (no further loss)";
constexpr const char* kMkaFlac = "re-encoded as FLAC (no further loss)";

// Names the run function in a table row; runOf turns it into the function.
enum class runKind { Audio, Video, Gif, Frames, Thumb };

struct row {
  // Moved out of the row on registration, which leaves it without sources; table() builds new rows
  // on each call.
  std::vector<std::string> from;
  const char* to;
  int cost;
  const char* label;
  // Registered as Multi: the output is a folder of files instead of a single one.
  bool folder;
  runKind run;
};

std::vector<std::string> names(list l) { return {l.begin(), l.end()}; }
std::vector<std::string> video() { return {std::begin(kVideo), std::end(kVideo)}; }
// The video containers but one, with gif as a source of each.
std::vector<std::string> videoBut(const char* target) {
  // Leaves the target out so that no row converts a format to itself: for "mp4" that is the other
  // ten containers and then gif.
  std::vector<std::string> v;
  for (const char* c : kVideo)
    if (std::string_view(c) != target) v.emplace_back(c);
  v.emplace_back("gif");
  return v;
}
std::vector<std::string> withGif(std::vector<std::string> v) {
  v.emplace_back("gif");
  return v;
}

// Sources for one target are spread over several rows when the label or cost differs: m4a to aac
// is a remux at cost 2, mp3 to aac a re-encode at 3. Stills and video containers cost 4, gif and
// the frames folder 5.
std::vector<row> table() {
  using enum runKind;
  return {
      {names({"wav", "flac", "aiff"}), "mp3", 3, kStereo, false, Audio},
      {names({"aac", "m4a", "ogg", "opus", "wma", "ac3", "amr", "mka"}), "mp3", 3, kStereo, false, Audio},
      {names({"flac", "aiff"}), "wav", 3, "lossless", false, Audio},
      {names({"mp3", "aac", "m4a", "ogg", "opus", "wma", "ac3", "amr", "mka"}), "wav", 3, kNoFurtherLoss, false, Audio},
      {names({"wav", "aiff"}), "flac", 3, kFlacDepth, false, Audio},
      {names({"mp3", "aac", "m4a", "ogg", "opus", "wma", "ac3", "amr", "mka"}), "flac", 3, kNoFurtherLoss, false, Audio},
      {names({"wav", "flac", "aiff"}), "aac", 3, kReencoded, false, Audio},
      {names({"m4a"}), "aac", 2, kRemuxed, false, Audio},
      {names({"mp3", "ogg", "opus", "wma", "ac3", "amr", "mka"}), "aac", 3, kReencoded, false, Audio},
      {names({"wav", "flac", "aiff"}), "m4a", 3, kReencoded, false, Audio},
      {names({"aac"}), "m4a", 2, kRemuxed, false, Audio},
      {names({"mp3", "ogg", "opus", "wma", "ac3", "amr", "mka"}), "m4a", 3, kReencoded, false, Audio},
      {names({"wav", "flac", "aiff"}), "ogg", 3, kReencoded, false, Audio},
      {names({"mp3", "aac", "m4a", "opus", "wma", "ac3", "amr", "mka"}), "ogg", 3, kReencoded, false, Audio},
      {names({"wav", "flac", "aiff"}), "opus", 3, kReencoded, false, Audio},
      {names({"mp3", "aac", "m4a", "ogg", "wma", "ac3", "amr", "mka"}), "opus", 3, kReencoded, false, Audio},
      {names({"wav", "flac", "aiff"}), "wma", 3, kStereo, false, Audio},
      {names({"mp3", "aac", "m4a", "ogg", "opus", "ac3", "amr", "mka"}), "wma", 3, kStereo, false, Audio},
      {names({"wav", "flac"}), "aiff", 3, "lossless", false, Audio},
      {names({"mp3", "aac", "m4a", "ogg", "opus", "wma", "ac3", "amr", "mka"}), "aiff", 3, kNoFurtherLoss, false, Audio},
      {names({"wav", "flac", "aiff"}), "ac3", 3, kReencoded, false, Audio},
      {names({"mp3", "aac", "m4a", "ogg", "opus", "wma", "amr", "mka"}), "ac3", 3, kReencoded, false, Audio},
      {names({"wav", "flac", "aiff"}), "amr", 3, kReencoded, false, Audio},
      {names({"mp3", "aac", "m4a", "ogg", "opus", "wma", "ac3", "mka"}), "amr", 3, kReencoded, false, Audio},
      {names({"wav", "flac", "aiff"}), "mka", 3, "lossless", false, Audio},
      // An MP3, AAC, AC-3 or Opus file holds that codec alone; an M4A or Ogg file may hold one
      // Matroska does not take; WMA and AMR sound is never taken.
      {names({"mp3", "aac", "opus", "ac3"}), "mka", 3, kRemuxed, false, Audio},
      {names({"m4a", "ogg"}), "mka", 3, kMkaFits, false, Audio},
      {names({"wma", "amr"}), "mka", 3, kMkaFlac, false, Audio},
      {video(), "mp3", 3, kStereo, false, Audio},
      {video(), "wav", 3, "lossless (the decoded audio track)", false, Audio},
      {video(), "flac", 3, "lossless (the decoded audio track)", false, Audio},
      {video(), "aac", 3, kAacRemux, false, Audio},
      {video(), "m4a", 3, kAacRemux, false, Audio},
      {video(), "ogg", 3, kReencoded, false, Audio},
      {video(), "opus", 3, kReencoded, false, Audio},
      {video(), "mka", 3, kMkaFits, false, Audio},
      {videoBut("mp4"), "mp4", 4, kFitsTimedText, false, Video},
      {videoBut("mkv"), "mkv", 4, kFits, false, Video},
      {videoBut("mov"), "mov", 4, kFitsTimedText, false, Video},
      {videoBut("avi"), "avi", 4, kFitsNoSubtitles, false, Video},
      {videoBut("webm"), "webm", 4, kFitsWebVTT, false, Video},
      {videoBut("wmv"), "wmv", 4, kFitsWmv, false, Video},
      {videoBut("flv"), "flv", 4, kFitsFlv, false, Video},
      {videoBut("ts"), "ts", 4, kFitsNoSubtitles, false, Video},
      {videoBut("m4v"), "m4v", 4, kFitsTimedText, false, Video},
      {videoBut("3gp"), "3gp", 4, kFitsTimedText, false, Video},
      {video(), "gif", 5, "re-encoded (lossy, 256 colours)", false, Gif},
      {withGif(video()), "png-frames", 5, "lossless frames", true, Frames},
      {video(), "jpg", 4, "single frame (lossy)", false, Thumb},
      {video(), "png", 4, "single frame (lossless)", false, Thumb},
  };
}

convRun runOf(runKind k) {
  switch (k) {
    case runKind::Audio: return ffmAudioRun;
    case runKind::Video: return ffmVideoRun;
    case runKind::Gif: return ffmGifRun;
    case runKind::Frames: return ffmFramesRun;
    case runKind::Thumb: return ffmThumbRun;
  }
  // Reached only by a value outside the enum; each kind has returned above.
  return ffmAudioRun;
}

}  // namespace

// Tells whether this ffmpeg has the encoders a target needs. Doubt counts as yes: a listing that
// comes back empty means the program could not be asked, and the conversion stays on offer.
bool ffmCan(std::string_view target) {
  const std::string prog = ffmPath(kFfmTools.ffmpeg);
  if (prog.empty()) return true;  // to be installed: what it can do is not known yet
  const std::set<std::string> listed = ffmListEncoders(prog);
  if (listed.empty()) return true;
  // One missing encoder is enough to rule the target out; a target that names none is always
  // possible.
  for (const std::string& e : ffmTargetEncoders(target))
    if (!listed.contains(e)) return false;
  return true;
}

// Rows are registered even when ffmpeg is not installed, since the installer set here can bring
// it. The key "ffmpeg" must match the Engine of each row.
void registerFfmpegConverters() {
  engineChecks()["ffmpeg"] = ffmAvailable;
  engineInstallers()["ffmpeg"] = [](const Cancel& c, const std::function<void(double)>& p) { return ffmEnsure(c, p); };
  // The rows are taken by non-const reference so that their source lists can be moved out. Can
  // keeps its own copy of the target name and ignores its argument, because the encoders needed
  // depend on the target alone.
  for (row& r : table())
    registerConverter({.From = std::move(r.from),
                       .To = r.to,
                       .Engine = "ffmpeg",
                       .Cost = r.cost,
                       .Label = r.label,
                       .Multi = r.folder,
                       .Can = [to = std::string(r.to)](std::string_view) { return ffmCan(to); },
                       .Run = runOf(r.run)});
}

}  // namespace mq
