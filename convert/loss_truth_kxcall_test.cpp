// The real program, through the bridge harness: what an offer says it keeps, against what its output
// holds, read back by independent readers (PIL and Python's own zlib for pictures, ffprobe for sound
// and subtitles).
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/str.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

// Pictures that other programs wrote: PIL, and a 16-bit RGBA PNG by hand (PIL writes none).
constexpr const char* kPictureMaker = R"PY(
import struct, sys, zlib
from PIL import Image
home = sys.argv[1]
photo = Image.new('RGB', (48, 39))
photo.putdata([(x * 5 % 256, y * 6 % 256, x * y % 256) for y in range(39) for x in range(48)])
photo.save(home + '/photo.jpg', quality=92)
photo.convert('L').save(home + '/grey.jpg')
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
w, h = 20, 10
px = [(x * 3000, y * 6000, 65535 - x * 1000, x * y * 700 % 65536) for y in range(h) for x in range(w)]
raw = b''.join(b'\0' + b''.join(struct.pack('>4H', *px[y * w + x]) for x in range(w)) for y in range(h))
open(home + '/deep.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 16, 6, 0, 0, 0)) +
                                     chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
photo.save(home + '/pages.tiff', save_all=True, append_images=[Image.new('RGBA', (10, 7), (10, 200, 30, 128))])
grey16 = Image.new('I;16', (30, 5))
grey16.putdata([x * 2000 + y * 17 for y in range(5) for x in range(30)])
grey16.save(home + '/deep.tiff')
open(home + '/deep.pgm', 'wb').write(b'P5\n30 5\n65535\n' + b''.join(struct.pack('>H', x * 2000 + y * 17 + 1)
                                                                  for y in range(5) for x in range(30)))
frames = [Image.new('RGBA', (12, 8), c) for c in ((255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 255))]
frames[0].save(home + '/anim.webp', save_all=True, append_images=frames[1:], lossless=True, duration=100)
)PY";

// One line a case: "ok" or "bad: why". A frame must hold the source's own pixels as PIL reads them;
// a 16-bit PNG must come back with its every sample, which PIL would cut to 8 bits, so its
// samples are compared as zlib gives them.
constexpr const char* kFrameChecker = R"PY(
import json, os, struct, sys, zlib
from PIL import Image
def ihdr_and_data(path):
    d = open(path, 'rb').read()
    at, head, idat = 8, None, b''
    while at < len(d):
        n, t = struct.unpack('>I4s', d[at:at + 8])
        if t == b'IHDR': head = struct.unpack('>IIBB', d[at + 8:at + 18])
        if t == b'IDAT': idat += d[at + 8:at + 8 + n]
        at += n + 12
    return head, zlib.decompress(idat)
def check(c):
    names = sorted(os.listdir(c['out']))
    src = Image.open(c['src'])
    n = getattr(src, 'n_frames', 1)
    want = ['frame-%04d.png' % (i + 1) for i in range(n)]
    if names != want: return 'bad: the folder holds %r, the source has %d frames' % (names, n)
    for i, name in enumerate(names):
        path = os.path.join(c['out'], name)
        if c['deep']:
            head, data = ihdr_and_data(path)
            shead, sdata = ihdr_and_data(c['src']) if c['src'].endswith('.png') else (None, None)
            if head[2] != 16: return 'bad: frame %d has %d bits a sample' % (i + 1, head[2])
            if sdata is not None and (head != shead or data != sdata): return 'bad: frame %d lost samples' % (i + 1)
            if sdata is None:
                src.seek(i)
                got = Image.open(path)
                if list(got.getdata()) != list(src.getdata()): return 'bad: frame %d has other grey values' % (i + 1)
            continue
        src.seek(i)
        ref = src.convert('RGBA')
        got = Image.open(path)
        # Grey stays grey; an opaque frame needs no alpha.
        mode = 'L' if src.mode == 'L' else 'RGB' if ref.getextrema()[3][0] == 255 else 'RGBA'
        if got.mode != mode: return 'bad: frame %d is %s, not %s' % (i + 1, got.mode, mode)
        got = got.convert('RGBA')
        if got.size != ref.size: return 'bad: frame %d is %r, not %r' % (i + 1, got.size, ref.size)
        a, b = list(got.getdata()), list(ref.getdata())
        if a != b: return 'bad: frame %d has %d colours, the source %d, %d pixels differ' % (
            i + 1, len(set(a)), len(set(b)), sum(x != y for x, y in zip(a, b)))
    return 'ok'
for c in json.load(open(sys.argv[1])):
    try: print(check(c))
    except Exception as e: print('bad: %s' % e)
)PY";

// The offer of to for each file: the note it shows, made in one step.
void expectOneStepOffers(const kxtest::Harness& h, const std::vector<std::string>& names, const std::string& to,
                         const std::vector<std::string>& labels) {
  std::string lines, err;
  for (const std::string& n : names) lines += "[\"kxConvTargets\", " + kxtest::quote(h.home + "/" + n) + "]\n";
  auto answers = split(h.run(lines, err), "\n");
  ASSERT_GE(answers.size(), names.size()) << err;
  for (size_t i = 0; i < names.size(); ++i) {
    Json offer;
    if (auto rows = jsonDecode(answers[i]); rows && rows->is_array())
      for (const Json& r : *rows)
        if (r["to"] == to) offer = r;
    ASSERT_TRUE(offer.is_object()) << names[i] << ": " << answers[i];
    EXPECT_EQ(offer["label"].dump(), Json(labels[i]).dump()) << names[i];
    EXPECT_EQ(offer["steps"].size(), 2u) << names[i] << " goes by way of " << offer["steps"].dump();
  }
}

// Converts each file to its target, a job each: the result of each, in order.
std::vector<Json> convertEach(const kxtest::Harness& h, const std::vector<std::pair<std::string, std::string>>& cells) {
  std::string lines, err;
  for (const auto& [name, to] : cells) lines += kxtest::convStart({h.home + "/" + name}, to, h.home + "/out");
  (void)h.run(lines, err);
  auto jobs = kxtest::jobResults(err);
  EXPECT_EQ(jobs.size(), cells.size()) << err;
  std::vector<Json> out;
  for (size_t i = 0; i < cells.size(); ++i) out.push_back(jobs[int(i) + 1][h.home + "/" + cells[i].first]);
  return out;
}

// A still picture's frames are its own pixels, made in one step: every colour of a JPEG, every
// 16-bit sample and alpha of a PNG, each page of a TIFF, each frame of an animated WebP.
TEST(LossTruthKxcall, StillPicturesGiveTheirOwnPixelsAsFrames) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (!isRegular("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed: no independent reader";
  auto made = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", kPictureMaker, h.home}});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->errTail : made.error().text());
  struct row {
    const char* name;
    const char* label;
    bool deep;  // 16-bit samples
  } rows[] = {
      {"photo.jpg", "no further loss, one PNG per frame", false},
      {"grey.jpg", "no further loss, one PNG per frame", false},
      {"deep.png", "lossless, one PNG per frame", true},
      {"pages.tiff", "lossless, one PNG per page", false},
      {"deep.tiff", "lossless, one PNG per page", true},
      {"deep.pgm", "lossless, one PNG per frame", true},
      {"anim.webp", "lossless, one PNG per frame", false},
  };
  std::vector<std::string> names, labels;
  std::vector<std::pair<std::string, std::string>> cells;
  for (const row& r : rows) {
    names.emplace_back(r.name);
    labels.emplace_back(r.label);
    cells.emplace_back(r.name, "png-frames");
  }
  expectOneStepOffers(h, names, "png-frames", labels);
  const std::vector<Json> results = convertEach(h, cells);
  ASSERT_EQ(results.size(), std::size(rows));
  Json cases = Json::array();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    const Json& res = results[i];
    ASSERT_EQ(res["ok"], true) << r.name << ": " << res.dump();
    Json c;
    c["src"] = h.home + "/" + r.name;
    c["out"] = res["out"];
    c["deep"] = r.deep;
    cases.push_back(c);
  }
  ASSERT_TRUE(writeFile(h.home + "/check.py", kFrameChecker).has_value());
  ASSERT_TRUE(writeFile(h.home + "/cases.json", cases.dump()).has_value());
  auto checked = runProcess(ProcSpec{.argv = {"/usr/bin/python3", h.home + "/check.py", h.home + "/cases.json"}});
  ASSERT_TRUE(checked && checked->status == 0) << (checked ? checked->errTail : checked.error().text());
  auto verdicts = split(checked->out, "\n");
  ASSERT_GE(verdicts.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(verdicts[i], "ok") << rows[i].name;
}

// The codec of every audio stream of a file, and the sizes of the first stream's packets (which
// only a stream copy keeps).
struct audioProbe {
  std::vector<std::string> codecs;
  std::string packets;
};

audioProbe probeAudio(const std::string& path) {
  audioProbe p;
  auto streams = runProcess(ProcSpec{.argv = {"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                              "stream=codec_name", "-of", "csv=p=0", path}});
  if (streams && streams->status == 0)
    for (const std::string& l : split(streams->out, "\n"))
      if (!trimSpace(l).empty()) p.codecs.emplace_back(trimSpace(l));
  auto packets = runProcess(ProcSpec{.argv = {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                              "packet=size", "-of", "default=nw=1:nk=1", path}});
  if (packets && packets->status == 0) p.packets = packets->out;
  return p;
}

// Sound out of a video into Matroska audio: every stream Matroska holds is copied as it is, a stream
// it does not hold is made FLAC, and the offer says both.
TEST(LossTruthKxcall, MatroskaAudioCopiesTheStreamsItHolds) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (findOnPath("ffmpeg").empty() || findOnPath("ffprobe").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string label =
      "remuxed when Matroska takes the audio codec (no quality loss), else re-encoded as FLAC (no further loss)";
  struct row {
    const char* name;
    std::vector<std::string> make;  // the streams and codecs of the sample, after its two inputs
    std::vector<std::string> want;  // the codecs of the output's audio streams
    bool copied;                    // the first stream's packets are the source's
  } rows[] = {
      {"aac.mp4", {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-c:a", "aac"}, {"aac"}, true},
      {"vorbis.webm", {"-map", "0:v", "-map", "1:a", "-c:v", "libvpx", "-c:a", "libvorbis"}, {"vorbis"}, true},
      {"opus.mkv", {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-c:a", "libopus"}, {"opus"}, true},
      {"two.mkv", {"-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v", "libx264", "-c:a:0", "aac", "-c:a:1", "libopus"},
       {"aac", "opus"}, true},
      {"wma.wmv", {"-map", "0:v", "-map", "1:a", "-c:v", "wmv2", "-c:a", "wmav2"}, {"flac"}, false},
  };
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> cells;
  for (const row& r : rows) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2",
                                     "-f", "lavfi", "-i", "sine=duration=2", "-shortest"};
    argv.insert(argv.end(), r.make.begin(), r.make.end());
    argv.push_back(h.home + "/" + r.name);
    auto made = runProcess(ProcSpec{.argv = argv});
    ASSERT_TRUE(made && made->status == 0) << r.name << (made ? made->errTail : made.error().text());
    names.emplace_back(r.name);
    cells.emplace_back(r.name, "mka");
  }
  expectOneStepOffers(h, names, "mka", std::vector<std::string>(names.size(), label));
  const std::vector<Json> results = convertEach(h, cells);
  ASSERT_EQ(results.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    const Json& res = results[i];
    ASSERT_EQ(res["ok"], true) << r.name << ": " << res.dump();
    const audioProbe src = probeAudio(h.home + "/" + r.name), out = probeAudio(res["out"].get<std::string>());
    EXPECT_EQ(out.codecs, r.want) << r.name;
    ASSERT_FALSE(src.packets.empty()) << r.name;
    EXPECT_EQ(out.packets == src.packets, r.copied) << r.name;
  }
}

// The probe of every stream of a file: "audio aac 2", "subtitle mov_text 0", one a line.
std::vector<std::string> probeStreams(const std::string& path) {
  std::vector<std::string> out;
  auto r = runProcess(ProcSpec{.argv = {"ffprobe", "-v", "error", "-show_entries",
                                        "stream=codec_type,codec_name,channels,bits_per_raw_sample,bits_per_sample",
                                        "-of", "json", path}});
  if (!r || r->status != 0) return out;
  auto doc = jsonDecode(r->out);
  if (!doc || !doc->contains("streams")) return out;
  for (const Json& st : (*doc)["streams"]) {
    std::string line = st.value("codec_type", "") + " " + st.value("codec_name", "");
    if (st.value("codec_type", "") == "audio") {
      int bits = st.value("bits_per_sample", 0);
      if (st.contains("bits_per_raw_sample")) bits = std::max(bits, std::stoi(st["bits_per_raw_sample"].get<std::string>()));
      line += " " + std::to_string(st.value("channels", 0)) + " " + std::to_string(bits);
    }
    out.push_back(line);
  }
  return out;
}

// Sound and film made by ffmpeg, each output read back by ffprobe: every audio track and the
// subtitles a container holds, in the form it holds them; 24-bit sound stays 24-bit in AIFF, 32-bit
// and floating-point sound stays so in WAV, AIFF and MKA, and FLAC's 24 bits are told; 5.1 sound
// becomes stereo WMA, as the offer says.
TEST(LossTruthKxcall, TracksSubtitlesAndBitsAsTheContainerHoldsThem) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (findOnPath("ffmpeg").empty() || findOnPath("ffprobe").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  h.waitSeconds = 300;
  ASSERT_TRUE(writeFile(h.home + "/s.srt", "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n").has_value());
  const std::vector<std::vector<std::string>> makes = {
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i", "sine=duration=2", "-f", "lavfi",
       "-i", "sine=f=300:duration=2", "-i", h.home + "/s.srt", "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v",
       "libx264", "-c:a:0", "aac", "-c:a:1", "libopus", "-c:s", "ass", h.home + "/film.mkv"},
      {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s24le", h.home + "/deep.wav"},
      {"-f", "lavfi", "-i", "sine=duration=1", "-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-c:a", "flac",
       h.home + "/six.flac"},
      {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_f32le", h.home + "/float.wav"},
      {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s32le", h.home + "/int32.wav"},
      {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s32be", h.home + "/int32.aiff"},
  };
  for (const auto& m : makes) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), m.begin(), m.end());
    auto made = runProcess(ProcSpec{.argv = argv, .timeout = std::chrono::milliseconds(120000)});
    ASSERT_TRUE(made && made->status == 0) << m.back() << (made ? made->errTail : made.error().text());
  }
  struct row {
    const char* name;
    const char* to;
    std::vector<std::string> streams;  // what ffprobe must find, in order
    const char* labelHas;              // a part of the offer's note
    const char* note = "";             // the result's note
  } rows[] = {
      {"film.mkv", "mp4", {"video h264", "audio aac 1 0", "audio aac 1 0", "subtitle mov_text"}, "text subtitles as timed text"},
      {"film.mkv", "mov", {"video h264", "audio aac 1 0", "audio aac 1 0", "subtitle mov_text"}, "text subtitles as timed text"},
      {"film.mkv", "webm", {"video vp9", "audio opus 1 0", "audio opus 1 0", "subtitle webvtt"}, "text subtitles as WebVTT"},
      {"film.mkv", "avi", {"video h264", "audio aac 1 0", "audio aac 1 0"}, "subtitles dropped"},
      {"film.mkv", "ts", {"video h264", "audio aac 1 0", "audio aac 1 0"}, "subtitles dropped"},
      {"deep.wav", "aiff", {"audio pcm_s24be 1 24"}, "lossless"},
      {"six.flac", "wma", {"audio wmav2 2 0"}, "mixed down to stereo"},
      // Floating-point and 32-bit sound stays as it was where the container holds it, and FLAC's
      // 24 bits are said in the offer and with the result.
      {"float.wav", "aiff", {"audio pcm_f32be 1 32"}, "lossless"},
      {"float.wav", "mka", {"audio pcm_f32le 1 32"}, "lossless"},
      {"int32.wav", "aiff", {"audio pcm_s32be 1 32"}, "lossless"},
      {"int32.wav", "mka", {"audio pcm_s32le 1 32"}, "lossless"},
      {"int32.aiff", "wav", {"audio pcm_s32le 1 32"}, "lossless"},
      {"float.wav", "flac", {"audio flac 1 24"}, "up to 24 bits a sample",
       "the floating-point sound is made 24-bit integers: FLAC holds no floating point"},
      {"int32.wav", "flac", {"audio flac 1 24"}, "up to 24 bits a sample",
       "the sound's 32 bits a sample are cut to 24: FLAC holds no more"},
      {"deep.wav", "flac", {"audio flac 1 24"}, "up to 24 bits a sample"},
  };
  std::string lines, err;
  for (const row& r : rows) lines += "[\"kxConvTargets\", " + kxtest::quote(h.home + "/" + r.name) + "]\n";
  auto answers = split(h.run(lines, err), "\n");
  ASSERT_GE(answers.size(), std::size(rows)) << err;
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::string label;
    if (auto offers = jsonDecode(answers[i]); offers && offers->is_array())
      for (const Json& o : *offers)
        if (o["to"] == rows[i].to) label = o["label"].get<std::string>();
    EXPECT_NE(label.find(rows[i].labelHas), std::string::npos) << rows[i].name << " -> " << rows[i].to << ": " << label;
  }
  std::vector<std::pair<std::string, std::string>> cells;
  for (const row& r : rows) cells.emplace_back(r.name, r.to);
  const std::vector<Json> results = convertEach(h, cells);
  ASSERT_EQ(results.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    ASSERT_EQ(results[i]["ok"], true) << r.name << " -> " << r.to << ": " << results[i].dump();
    // The bits of sound formats that do not say them are left out of the comparison.
    std::vector<std::string> got = probeStreams(results[i]["out"].get<std::string>());
    for (std::string& g : got)
      if (g.starts_with("audio ") && !g.starts_with("audio pcm") && !g.starts_with("audio flac"))
        g = g.substr(0, g.rfind(' ')) + " 0";
    EXPECT_EQ(join(got, ", "), join(r.streams, ", ")) << r.name << " -> " << r.to;
    EXPECT_EQ(results[i].value("note", ""), r.note) << r.name << " -> " << r.to;
  }
}

// Pictures ImageMagick writes for us open in ImageMagick and PIL alike, as what the source held: a
// transparent GIF, 1-bit and paletted BMPs, a multi-page TIFF and a grey PNG with transparency to
// PSD, a PNG to uncompressed DDS, a 1-bit BMP to PCX and a 1-bit PCX back; a GIF whose frame lies
// inside its screen keeps the screen; a TIFF and a WebP that ask to be turned come out upright, by
// the built-in targets and by ImageMagick's alike; a PNG of gamma 1 keeps its samples. The grey
// picture with transparency loses it, and the result says so.
TEST(LossTruthKxcall, ImageMagicksPicturesOpenInOtherReaders) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (!isRegular("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed: no independent reader";
  if (findOnPath("identify").empty() || (findOnPath("convert-im6.q16").empty() && findOnPath("magick").empty()))
    GTEST_SKIP() << "ImageMagick is not installed";
  constexpr const char* kMake = R"PY(
import sys
from PIL import Image, TiffImagePlugin
home = sys.argv[1]
pic = Image.new('RGB', (16, 8), (0, 0, 255)); pic.paste((255, 0, 0), (0, 0, 8, 8))
clear = pic.convert('RGBA'); clear.paste((0, 0, 0, 0), (0, 0, 4, 4)); clear.save(home + '/clear.gif')
bw = Image.new('1', (16, 8), 1); bw.paste(0, (0, 0, 8, 8)); bw.save(home + '/one.bmp'); bw.save(home + '/one.pcx')
pic.convert('P', palette=Image.ADAPTIVE, colors=4).save(home + '/few.bmp')
pic.save(home + '/pages.tiff', save_all=True, append_images=[Image.new('RGB', (5, 5), (0, 255, 0))])
ga = Image.new('LA', (16, 8), (100, 255)); ga.paste((0, 0), (0, 0, 4, 4)); ga.save(home + '/greya.png')
pic.save(home + '/pic.png')
small = Image.new('P', (8, 6), 1); small.putpalette([0, 0, 0, 255, 0, 0] + [0] * 762); small.save(home + '/small.gif', transparency=0)
d = bytearray(open(home + '/small.gif', 'rb').read())
d[6:10] = (30).to_bytes(2, 'little') + (20).to_bytes(2, 'little')
at = d.index(b'\x2c'); d[at + 1:at + 5] = (10).to_bytes(2, 'little') + (5).to_bytes(2, 'little')
open(home + '/inset.gif', 'wb').write(bytes(d))
stored = pic.rotate(90, expand=True)  # upright once turned a quarter clockwise
info = TiffImagePlugin.ImageFileDirectory_v2(); info[274] = 6
stored.save(home + '/turned.tiff', tiffinfo=info)
ex = Image.Exif(); ex[274] = 6
stored.save(home + '/turned.webp', lossless=True, exif=ex.tobytes())
# A gamma of 1 (gAMA 100000) right after the header, as the PNG test suite's pictures carry it.
import io, struct, zlib
b = io.BytesIO(); Image.new('RGB', (16, 8), (180, 90, 40)).save(b, 'PNG'); d = b.getvalue()
gama = b'gAMA' + struct.pack('>I', 100000)
open(home + '/linear.png', 'wb').write(d[:33] + struct.pack('>I', 4) + gama + struct.pack('>I', zlib.crc32(gama)) + d[33:])
)PY";
  auto made = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", kMake, h.home}});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->errTail : made.error().text());
  struct row {
    const char* name;
    const char* to;
    const char* size;    // WxH both readers must see
    const char* corner;  // the top-left pixel as R,G,B,A (PIL)
  } rows[] = {
      {"clear.gif", "psd", "16x8", "0,0,0,0"},     {"one.bmp", "psd", "16x8", "0,0,0,255"},
      {"few.bmp", "psd", "16x8", "255,0,0,255"},   {"pages.tiff", "psd", "16x8", "255,0,0,255"},
      {"greya.png", "psd", "16x8", "255,255,255,255"}, {"pic.png", "dds", "16x8", "255,0,0,255"},
      {"one.bmp", "pcx", "16x8", "0,0,0,255"},     {"one.pcx", "png", "16x8", "0,0,0,255"},
      {"inset.gif", "pcx", "30x20", "255,255,255,255"}, {"turned.tiff", "png", "16x8", "255,0,0,255"},
      {"turned.tiff", "psd", "16x8", "255,0,0,255"}, {"turned.webp", "png", "16x8", "255,0,0,255"},
      {"turned.webp", "pcx", "16x8", "255,0,0,255"},
      // The stored samples, not brightened as linear light.
      {"linear.png", "psd", "16x8", "180,90,40,255"}, {"linear.png", "dds", "16x8", "180,90,40,255"},
      {"linear.png", "pcx", "16x8", "180,90,40,255"},
  };
  std::vector<std::pair<std::string, std::string>> cells;
  for (const row& r : rows) cells.emplace_back(r.name, r.to);
  const std::vector<Json> results = convertEach(h, cells);
  ASSERT_EQ(results.size(), std::size(rows));
  constexpr const char* kRead = R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1]); im.load(); im = im.convert('RGBA')
px = im.getpixel((0, 0))
print('%dx%d' % im.size, ','.join(map(str, px if px[3] else (0, 0, 0, 0))))
)PY";
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    ASSERT_EQ(results[i]["ok"], true) << r.name << " -> " << r.to << ": " << results[i].dump();
    const std::string out = results[i]["out"].get<std::string>();
    auto pil = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", kRead, out}});
    ASSERT_TRUE(pil.has_value());
    EXPECT_EQ(std::string(trimSpace(pil->out)), std::string(r.size) + " " + r.corner)
        << r.name << " -> " << r.to << ": " << pil->errTail;
    auto im = runProcess(ProcSpec{.argv = {findOnPath("identify"), "-format", "%wx%h\n", out + "[0]"}});
    ASSERT_TRUE(im.has_value());
    EXPECT_EQ(im->status, 0) << r.name << " -> " << r.to << ": " << im->errTail;
    EXPECT_EQ(std::string(trimSpace(im->out)), r.size) << r.name << " -> " << r.to;
    // Only the grey picture's lost transparency is told; what the offer says needs no word.
    const bool flattened = std::string_view(r.name) == "greya.png";
    EXPECT_EQ(results[i].value("note", ""),
              flattened ? "the grey picture's transparency is flattened onto white: PSD readers take no grey with transparency"
                        : "")
        << r.name << " -> " << r.to;
  }
}

// Animations and pages to ImageMagick's one-picture targets: the offer says which frame is kept, and
// the file holds that frame, read back by PIL and by ffmpeg; a 1-bit picture in JPEG 2000 keeps its
// white (written at its own depth it held 2-bit samples, whose white every reader shows grey).
TEST(LossTruthKxcall, ImageMagicksOnePictureOfMany) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (!isRegular("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed: no independent reader";
  if (findOnPath("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  if (findOnPath("convert-im6.q16").empty() && findOnPath("magick").empty()) GTEST_SKIP() << "ImageMagick is not installed";
  constexpr const char* kMake = R"PY(
import sys
from PIL import Image
home = sys.argv[1]
frames = [Image.new('RGB', (16, 8), c) for c in ((255, 0, 0), (0, 255, 0), (0, 0, 255))]
frames[0].save(home + '/anim.webp', save_all=True, append_images=frames[1:], duration=100, lossless=True)
frames[0].save(home + '/anim.gif', save_all=True, append_images=frames[1:], duration=100)
frames[0].save(home + '/anim.png', save_all=True, append_images=frames[1:], duration=100)
frames[0].save(home + '/pages.tiff', save_all=True, append_images=frames[1:])
Image.new('1', (16, 8), 1).save(home + '/white.bmp')
)PY";
  auto made = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", kMake, h.home}});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->errTail : made.error().text());
  struct row {
    const char* name;
    const char* to;
    const char* label;
    const char* corner;  // R,G,B both readers see at the top left, each within 8
  } rows[] = {
      {"anim.webp", "jp2", "re-encoded (lossy by default, 8 bits per channel), first frame if animated", "255,0,0"},
      {"anim.webp", "pcx", "lossless (flattened, no layers, 8 bits per channel), first frame if animated", "255,0,0"},
      {"anim.gif", "psd", "lossless (flattened, no layers, 8 bits per channel), first frame only", "255,0,0"},
      {"anim.png", "dds", "lossless (flattened, no layers, 8 bits per channel), first frame if animated", "255,0,0"},
      {"pages.tiff", "jp2", "re-encoded (lossy by default, 8 bits per channel), first page only", "255,0,0"},
      {"white.bmp", "jp2", "re-encoded (lossy by default, 8 bits per channel)", "255,255,255"},
  };
  std::string lines, err;
  for (const row& r : rows) lines += "[\"kxConvTargets\", " + kxtest::quote(h.home + "/" + r.name) + "]\n";
  auto answers = split(h.run(lines, err), "\n");
  ASSERT_GE(answers.size(), std::size(rows)) << err;
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::string label = "(not offered)";
    if (auto offers = jsonDecode(answers[i]); offers && offers->is_array())
      for (const Json& o : *offers)
        if (o["to"] == rows[i].to) label = o["label"].get<std::string>();
    EXPECT_EQ(label, rows[i].label) << rows[i].name << " -> " << rows[i].to;
  }
  std::vector<std::pair<std::string, std::string>> cells;
  for (const row& r : rows) cells.emplace_back(r.name, r.to);
  const std::vector<Json> results = convertEach(h, cells);
  ASSERT_EQ(results.size(), std::size(rows));
  // PIL's reading, and ffmpeg's turned into a PNG that PIL then reads.
  constexpr const char* kRead = R"PY(
import subprocess, sys
from PIL import Image
path = sys.argv[1]
subprocess.run(['ffmpeg', '-v', 'error', '-y', '-i', path, '-frames:v', '1', path + '.ff.png'], check=True)
for p in (path, path + '.ff.png'):
    im = Image.open(p); im.load()
    print('%dx%d' % im.size, ','.join(map(str, im.convert('RGB').getpixel((0, 0)))))
)PY";
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    ASSERT_EQ(results[i]["ok"], true) << r.name << " -> " << r.to << ": " << results[i].dump();
    auto read = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", kRead, results[i]["out"].get<std::string>()}});
    ASSERT_TRUE(read && read->status == 0) << r.name << " -> " << r.to << ": " << (read ? read->errTail : "");
    auto seen = split(std::string(trimSpace(read->out)), "\n");
    ASSERT_EQ(seen.size(), 2u) << read->out;
    const auto want = split(r.corner, ",");
    for (const std::string& s : seen) {
      SCOPED_TRACE(std::string(r.name) + " -> " + r.to + ": " + s);
      ASSERT_TRUE(s.starts_with("16x8 "));
      const auto got = split(s.substr(5), ",");
      ASSERT_EQ(got.size(), 3u);
      for (size_t c = 0; c < 3; ++c) EXPECT_LE(std::abs(std::stoi(got[c]) - std::stoi(want[c])), 8) << c;
    }
  }
}

// Every EXIF orientation, as PIL writes it into a TIFF, a WebP and a JPEG, applied once by every
// route: the built-in targets, ImageMagick's and the PDF page. A picture of four colours in its
// quarters tells a turn from a mirror; PIL reads the results (pdftoppm draws the page).
TEST(LossTruthKxcall, EveryOrientationAppliedOnceByEveryRoute) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (!isRegular("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed: no independent reader";
  if (findOnPath("convert-im6.q16").empty() && findOnPath("magick").empty()) GTEST_SKIP() << "ImageMagick is not installed";
  if (findOnPath("pdftoppm").empty()) GTEST_SKIP() << "poppler-utils is not installed";
  constexpr const char* kMake = R"PY(
import sys
from PIL import Image, TiffImagePlugin
home = sys.argv[1]
up = Image.new('RGB', (16, 8), (255, 255, 255))
up.paste((255, 0, 0), (0, 0, 8, 4)); up.paste((0, 255, 0), (8, 0, 16, 4)); up.paste((0, 0, 255), (0, 4, 8, 8))
# The stored picture that each orientation turns upright.
undo = {2: Image.FLIP_LEFT_RIGHT, 3: Image.ROTATE_180, 4: Image.FLIP_TOP_BOTTOM, 5: Image.TRANSPOSE,
        6: Image.ROTATE_90, 7: Image.TRANSVERSE, 8: Image.ROTATE_270}
for o, t in undo.items():
    stored = up.transpose(t)
    info = TiffImagePlugin.ImageFileDirectory_v2(); info[274] = o
    stored.save('%s/o%d.tiff' % (home, o), tiffinfo=info)
    ex = Image.Exif(); ex[274] = o
    stored.save('%s/o%d.webp' % (home, o), lossless=True, exif=ex.tobytes())
    stored.save('%s/o%d.jpg' % (home, o), quality=98, exif=ex.tobytes())
)PY";
  auto made = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", kMake, h.home}});
  ASSERT_TRUE(made && made->status == 0) << (made ? made->errTail : made.error().text());
  std::vector<std::pair<std::string, std::string>> cells;
  for (int o = 2; o <= 8; ++o)
    for (const char* ext : {"tiff", "webp", "jpg"})
      for (const char* to : {"png", "bmp", "psd", "dds", "pdf"}) cells.emplace_back(sfmt("o%d.%s", o, ext), to);
  const std::vector<Json> results = convertEach(h, cells);
  ASSERT_EQ(results.size(), cells.size());
  // The size and the colour of each quarter, as "16x8 r g b w" for the upright picture.
  constexpr const char* kRead = R"PY(
import subprocess, sys
from PIL import Image
for path in sys.argv[1:]:
    if path.endswith('.pdf'):
        subprocess.run(['pdftoppm', '-r', '96', '-singlefile', '-png', path, path], check=True)
        path += '.png'
    try:
        im = Image.open(path).convert('RGB')
    except Exception as e:
        print('unreadable: %s' % e); continue
    w, h = im.size
    names = {(1, 0, 0): 'r', (0, 1, 0): 'g', (0, 0, 1): 'b', (1, 1, 1): 'w'}
    q = [names.get(tuple(v // 128 for v in im.getpixel(p)), '?') for p in ((w // 4, h // 4), (3 * w // 4, h // 4),
                                                                          (w // 4, 3 * h // 4), (3 * w // 4, 3 * h // 4))]
    print('%dx%d %s' % (w, h, ' '.join(q)))
)PY";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kRead};
  for (size_t i = 0; i < cells.size(); ++i) {
    ASSERT_EQ(results[i]["ok"], true) << cells[i].first << " -> " << cells[i].second << ": " << results[i].dump();
    argv.push_back(results[i]["out"].get<std::string>());
  }
  auto read = runProcess(ProcSpec{.argv = argv, .timeout = std::chrono::milliseconds(300000)});
  ASSERT_TRUE(read && read->status == 0) << (read ? read->errTail : read.error().text());
  auto seen = split(std::string(trimSpace(read->out)), "\n");
  ASSERT_EQ(seen.size(), cells.size()) << read->out;
  for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(seen[i], "16x8 r g b w") << cells[i].first << " -> " << cells[i].second;
}

// TTML times past what SRT and WebVTT can write refuse the file in the program's words, naming the
// value, and leave no file; the latest time they can write converts and ffprobe reads it back.
TEST(LossTruthKxcall, TtmlTimesPastTheWritersAreRefused) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  struct row {
    const char* name;
    const char* params;
    const char* end;
    const char* to;
    std::string error;  // empty: converts
  } rows[] = {
      {"ticks.ttml", "ttp:tickRate=\"10000000\"", "9223372036854775807t", "srt",
       "the TTML time \"9223372036854775807t\" is past 99:59:59.999, the latest time SRT and WebVTT can write"},
      {"frames.ttml", "ttp:frameRate=\"25\"", "00:00:00:9223372036854775807", "vtt",
       "the TTML time \"00:00:00:9223372036854775807\" is past 99:59:59.999, the latest time SRT and WebVTT can write"},
      {"rate.ttml", "ttp:frameRate=\"1e20\"", "40f", "srt",
       "the TTML time \"40f\" counts frames at 100000000000000000000 a second: frames shorter than a millisecond "
       "cannot be written in SRT or WebVTT"},
      {"latest.ttml", "", "99:59:59.999", "srt", ""},
  };
  std::vector<std::pair<std::string, std::string>> cells;
  for (const row& r : rows) {
    const std::string doc = std::string("<?xml version=\"1.0\"?><tt xmlns=\"http://www.w3.org/ns/ttml\" "
                                        "xmlns:ttp=\"http://www.w3.org/ns/ttml#parameter\" ") +
                            r.params + "><body><div><p begin=\"0s\" end=\"1s\">first</p><p begin=\"2s\" end=\"" + r.end +
                            "\">last</p></div></body></tt>\n";
    ASSERT_TRUE(writeFile(h.home + "/" + r.name, doc).has_value());
    cells.emplace_back(r.name, r.to);
  }
  const std::vector<Json> results = convertEach(h, cells);
  ASSERT_EQ(results.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    const Json& res = results[i];
    const std::string stem = std::string(r.name).substr(0, std::string(r.name).find('.'));
    if (!r.error.empty()) {
      EXPECT_EQ(res["ok"], false) << r.name;
      EXPECT_EQ(res["error"].dump(), Json(r.error).dump()) << r.name;
      EXPECT_FALSE(pathExists(h.home + "/out/" + stem + "." + r.to)) << r.name;
      continue;
    }
    ASSERT_EQ(res["ok"], true) << r.name << ": " << res.dump();
    if (findOnPath("ffprobe").empty()) continue;
    auto probe = runProcess(ProcSpec{.argv = {"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,duration_time",
                                              "-of", "csv=p=0", res["out"].get<std::string>()}});
    ASSERT_TRUE(probe && probe->status == 0) << r.name;
    auto packets = split(std::string(trimSpace(probe->out)), "\n");
    ASSERT_EQ(packets.size(), 2u) << probe->out;
    EXPECT_EQ(packets[1], "2.000000,359997.999000") << probe->out;
  }
}

}  // namespace
}  // namespace mq
