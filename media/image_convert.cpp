#include "media/image_convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/file.h"
#include "base/ourtemp.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "media/byteorder.h"
#include "media/ico.h"
#include "media/pnm.h"
#include "media/qoi.h"
#include "media/quantize.h"
#include "media/tga.h"

namespace mq {

namespace {

struct mimeRow {
  std::string_view format, mime;
};
constexpr mimeRow kDataURIMime[] = {
    {"bmp", "image/bmp"}, {"gif", "image/gif"},      {"ico", "image/x-icon"},     {"jpg", "image/jpeg"},
    {"png", "image/png"}, {"svg", "image/svg+xml"}, {"webp", "image/webp"},
};

std::string_view dataURIMime(std::string_view format) {
  for (const auto& r : kDataURIMime)
    if (r.format == format) return r.mime;
  return {};
}

// Created (0666 before the umask), written, closed; removed on any failure so no partial file stays.
Status writeCreated(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(sysError("open " + path, errno));
  return finishNewFile(fd, path, bytes);
}

template <class F>
Result<std::string> onEither(const anyPicture& p, F&& f) {
  return std::visit([&](const auto& pic) { return f(pic); }, p);
}

// Frames are handed over: the encoders may consume them.
using encodeFn = Result<std::string> (*)(std::vector<picture>& frames, const imgSource& src, const imgOpts& o);

struct encoderRow {
  std::string_view target;
  encodeFn encode;
};

// What each target's encoder is given and which encoder writes it.
const encoderRow kEncoders[] = {
    {"png",
     [](std::vector<picture>& f, const imgSource& s, const imgOpts& o) {
       return onEither(flattenGray(std::move(f[0]), s, "png", o), [](const auto& p) { return encodePNG(p); });
     }},
    {"jpg",
     [](std::vector<picture>& f, const imgSource& s, const imgOpts& o) -> Result<std::string> {
       auto j = onEither(flattenGray(std::move(f[0]), s, "jpg", o), [&](const auto& p) { return encodeJPEG(p, o.quality); });
       if (!j) return j;
       return insertJPEGExif(std::move(*j), s, o);
     }},
    {"bmp",
     [](std::vector<picture>& f, const imgSource& s, const imgOpts& o) {
       return onEither(flattenGray(std::move(f[0]), s, "bmp", o), [](const auto& p) { return encodeBMP(p); });
     }},
    {"tiff",
     [](std::vector<picture>& f, const imgSource& s, const imgOpts& o) -> Result<std::string> {
       if (f.size() > 1) {
         for (picture& p : f)
           if (o.grayscale) grayscaleInPlace(p);
         return encodeTIFFPages(f);
       }
       return onEither(flattenGray(std::move(f[0]), s, "tiff", o), [](const auto& p) { return encodeTIFF(p); });
     }},
    {"webp",
     [](std::vector<picture>& f, const imgSource& s, const imgOpts& o) -> Result<std::string> {
       if (f.size() > 1) {
         for (picture& p : f)
           if (o.grayscale) grayscaleInPlace(p);
         return encodeWEBPFrames(f, s.delay, s.loops);
       }
       return encodeWEBP(toNRGBA(flattenGray(std::move(f[0]), s, "webp", o)));
     }},
    {"gif", [](std::vector<picture>& f, const imgSource& s, const imgOpts& o) { return encodeGIF(f, s, o); }},
    {"ico", [](std::vector<picture>& f, const imgSource&, const imgOpts& o) { return encodeICO(f[0], o.sizes); }},
    {"qoi", [](std::vector<picture>& f, const imgSource&, const imgOpts&) { return encodeQOI(f[0]); }},
    {"tga", [](std::vector<picture>& f, const imgSource&, const imgOpts&) { return encodeTGA(f[0]); }},
    {"ppm",
     [](std::vector<picture>& f, const imgSource&, const imgOpts& o) { return encodePNM(flattenOn(std::move(f[0]), o.background), "ppm"); }},
    {"pgm",
     [](std::vector<picture>& f, const imgSource&, const imgOpts& o) { return encodePNM(flattenOn(std::move(f[0]), o.background), "pgm"); }},
    {"pbm",
     [](std::vector<picture>& f, const imgSource&, const imgOpts& o) { return encodePNM(flattenOn(std::move(f[0]), o.background), "pbm"); }},
};

// PNG to JPEG strip by strip, for the plain change of format (and what is done pixel by pixel:
// flattening, grey): a decoding thread fills a ring of strips that the encoder empties into a
// file that gets the target's name only when complete. Peak memory is a few strips, not
// the frame, and the two halves overlap; the bytes are those of the whole-frame path.
constexpr int kStripRows = 16;  // one row of 4:2:0 blocks
constexpr int kRingStrips = 8;

bool stripsFit(const imgOpts& o) { return !o.resizes() && o.rotate == 0 && !o.flipH && !o.flipV; }

struct stripRing {
  std::vector<pixBuf> strips;
  std::mutex mu;
  std::condition_variable cv;
  int filled = 0;     // strips the decoder has handed over
  int freed = 0;      // strips the encoder has given back
  bool ended = false;  // the decoder is done, with decoded as its outcome
  bool stop = false;   // the encoder gave up
  Status decoded;
};

Status decodeStrips(pngRowReader& rd, stripRing& ring) {
  const int w = rd.width(), h = rd.height();
  const size_t rowBytes = size_t(w) * rd.channels();
  for (int y = 0, k = 0; y < h; y += kStripRows, ++k) {
    {
      std::unique_lock g(ring.mu);
      ring.cv.wait(g, [&] { return ring.stop || ring.filled - ring.freed < kRingStrips; });
      if (ring.stop) return fail("stopped");
    }
    const int n = std::min(kStripRows, h - y);
    uint8_t* rows[kStripRows];
    for (int i = 0; i < n; ++i) rows[i] = ring.strips[k % kRingStrips].data() + size_t(i) * rowBytes;
    if (Status st = rd.read(rows, n); !st) return st;
    std::lock_guard g(ring.mu);
    ++ring.filled;
    ring.cv.notify_all();
  }
  return rd.finish();
}

// The decoding thread: the strips, then the outcome for the encoder.
void decoderThread(pngRowReader& rd, stripRing& ring) {
  Status st;
  try {
    st = decodeStrips(rd, ring);
  } catch (const std::exception& e) {
    st = fail(e.what());
  }
  std::lock_guard g(ring.mu);
  ring.ended = true;
  ring.decoded = st;
  ring.cv.notify_all();
}

// The file being written: unnamed until it is complete where the file system allows (nothing is
// left behind even when the program is killed), else under a hidden name beside the target.
struct pendingFile {
  int fd = -1;
  std::string tmp;  // the hidden name, when there is one
};

std::atomic<bool> noUnnamedFiles{false};

pendingFile createPending(const std::string& path) {
  pendingFile f;
  if (!noUnnamedFiles) f.fd = ::open(dirName(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (f.fd >= 0) return f;
  static std::atomic<unsigned> serial{0};
  for (int tries = 0; tries < 100; ++tries) {
    f.tmp = sfmt("%s/.%s.%d-%u.part", dirName(path), baseName(path), int(::getpid()), serial.fetch_add(1));
    f.fd = ::open(f.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f.fd >= 0 || errno != EEXIST) break;
  }
  return f;
}

// Gives the complete file its name (never over an existing one) and closes
// it; false, with nothing left, on any failure.
bool commitPending(pendingFile& f, const std::string& path, bool complete) {
  bool ok = complete;
  if (ok && f.tmp.empty())
    ok = ::linkat(AT_FDCWD, sfmt("/proc/self/fd/%d", f.fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (::close(f.fd) != 0 && ok) {
    ok = false;
    if (f.tmp.empty()) ::unlink(path.c_str());
  }
  if (!f.tmp.empty()) {
    if (ok) ok = renameIfFree(f.tmp, path) == 0;  // the target's name only when there is none
    if (!ok) ::unlink(f.tmp.c_str());
  }
  return ok;
}

// The encoder's side: every strip as the JPEG takes it. False when a strip could not be read or
// written.
bool encodeStrips(stripRing& ring, jpegRowWriter& wr, int w, int h, int channels, const imgOpts& opts) {
  const size_t rowBytes = size_t(w) * channels;
  const bool grey = channels == 1 || opts.grayscale;
  pixBuf lum(grey && channels > 1 ? size_t(w) * kStripRows : 0);
  for (int y = 0, k = 0; y < h; y += kStripRows, ++k) {
    {
      std::unique_lock g(ring.mu);
      ring.cv.wait(g, [&] { return ring.filled > k || ring.ended; });
      if (ring.filled <= k) return false;
    }
    const int n = std::min(kStripRows, h - y);
    uint8_t* strip = ring.strips[k % kRingStrips].data();
    if (channels == 4) flattenPixels(strip, size_t(w) * n, opts.background);
    const uint8_t* rows[kStripRows];
    for (int i = 0; i < n; ++i) {
      const uint8_t* src = strip + size_t(i) * rowBytes;
      if (channels == 1 || !grey) {
        rows[i] = src;
        continue;
      }
      uint8_t* o = lum.data() + size_t(i) * w;
      for (int x = 0; x < w; ++x) o[x] = lum8(src[x * channels], src[x * channels + 1], src[x * channels + 2]);
      rows[i] = o;
    }
    if (!wr.write(rows, n)) return false;
    std::lock_guard g(ring.mu);
    ++ring.freed;
    ring.cv.notify_all();
  }
  return true;
}

}  // namespace

bool pngToJPEGInStrips(const std::string& in, const std::string& out, const imgOpts& opts) {
  // An existing out (a link, a device) is written through as the whole-frame way does, not replaced.
  if (pathExists(out) || !stripsFit(opts)) return false;
  pngRowReader rd;
  if (!rd.open(in)) return false;
  const int w = rd.width(), h = rd.height(), channels = rd.channels();
  pendingFile file = createPending(out);
  if (file.fd < 0) return false;
  bool ok = false;
  try {
    jpegRowWriter wr(file.fd, out);
    stripRing ring;
    ring.strips.resize(kRingStrips);
    for (auto& s : ring.strips) s.resize(size_t(w) * channels * kStripRows);
    if (wr.start(w, h, channels == 1 || opts.grayscale ? 1 : channels, opts.quality)) {
      std::thread decoder([&] { decoderThread(rd, ring); });
      try {
        ok = encodeStrips(ring, wr, w, h, channels, opts);
      } catch (const std::exception&) {
        ok = false;
      }
      {
        std::lock_guard g(ring.mu);
        ring.stop = !ok;
        ring.cv.notify_all();
      }
      decoder.join();
      ok = ok && ring.decoded && wr.finish();
    }
  } catch (const std::exception&) {
    ok = false;  // no thread or no memory: the whole-frame way reports what is wrong
  }
  return commitPending(file, out, ok);
}

void imgStripsWithoutUnnamedFiles(bool on) { noUnnamedFiles = on; }

Status writeDataURI(const std::string& path, std::string_view mime, std::string_view data) {
  std::string s = "data:";
  s += mime;
  s += ";base64,";
  s += base64Encode(data);
  return writeFile(path, s);
}

anyPicture flattenGray(picture p, const imgSource& source, std::string_view format, const imgOpts& opts) {
  static constexpr std::string_view kFlatten[] = {"bmp", "jpg", "pbm", "pgm", "ppm"};
  static constexpr std::string_view kGreyFiles[] = {"bmp", "jpg", "png", "tiff"};
  auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), format) != std::end(list); };
  if (in(kFlatten)) p = flattenOn(std::move(p), opts.background);
  // Grey made straight from the colours (alpha, which decides, is the same either way), and grey
  // colours in place: a large picture is never held twice.
  if ((opts.grayscale || source.gray) && in(kGreyFiles) && imgOpaque(p)) return lumGray(p);
  if (opts.grayscale) grayscaleInPlace(p);
  return p;
}

bool patchExifOrientation(std::string& t, size_t from) {
  if (from > t.size() || t.size() - from < 8) return false;
  auto* d = reinterpret_cast<unsigned char*>(t.data() + from);
  const std::string_view v(t.data() + from, t.size() - from);
  const size_t n = v.size();
  bool le;
  if (d[0] == 'I' && d[1] == 'I') le = true;
  else if (d[0] == 'M' && d[1] == 'M') le = false;
  else return false;
  auto rd16 = [&](size_t o) { return le ? le16(v, o) : be16(v, o); };
  auto rd32 = [&](size_t o) { return le ? le32(v, o) : be32(v, o); };
  const uint64_t ifd = rd32(4);
  if (ifd < 8 || ifd + 2 > n) return false;
  const uint32_t count = rd16(size_t(ifd));
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = ifd + 2 + 12 * uint64_t(i);
    if (e + 12 > n) break;
    if (rd16(size_t(e)) == 274) {
      if (le) d[e + 8] = 1, d[e + 9] = 0;
      else d[e + 8] = 0, d[e + 9] = 1;
      return true;
    }
  }
  return false;
}

std::string insertJPEGExif(std::string jpeg, const imgSource& source, const imgOpts& opts) {
  if (source.format != "jpg" || !opts.keepexif || source.exif.empty()) return jpeg;
  std::string payload = source.exif;
  // The pixels were turned upright already.
  if (opts.autoorient) patchExifOrientation(payload, 6);
  if (payload.size() + 2 > 65535 || jpeg.size() < 2) return jpeg;
  std::string out;
  out.reserve(jpeg.size() + payload.size() + 4);
  out.append(jpeg, 0, 2);
  out += "\xFF\xE1";
  const size_t len = payload.size() + 2;
  out += char(len >> 8);
  out += char(len & 0xFF);
  out += payload;
  out.append(jpeg, 2, std::string::npos);
  return out;
}

Result<std::string> encodeGIF(const std::vector<picture>& frames, const imgSource& source, const imgOpts&) {
  const int loop = source.format == "gif" && source.gif ? source.gif->loopCount : source.loops;
  std::vector<gifOutFrame> out;
  out.reserve(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    gifOutFrame f;
    f.pic = quantizeNRGBA(frames[i], true);
    f.delay = source.gif && i < source.gif->delay.size() ? source.gif->delay[i]
              : i < source.delay.size()                   ? source.delay[i]
                                                          : 10;
    f.disposal = 2;
    out.push_back(std::move(f));
  }
  return encodeGIFFrames(out, loop);
}

Status encodeImage(const std::string& path, std::string_view target, std::vector<picture> frames,
                   const imgSource& source, const imgOpts& opts) {
  const encoderRow* row = nullptr;
  for (const auto& r : kEncoders)
    if (r.target == target) row = &r;
  if (!row) {
    // The file is created first, then removed with the error, as for any failed encoding.
    if (auto s = writeCreated(path, ""); !s) return s;
    ::unlink(path.c_str());
    return fail(sfmt("unknown image format %s", target));
  }
  if (frames.empty()) return fail("the picture has no frames");
  auto bytes = row->encode(frames, source, opts);
  if (!bytes) {
    ::unlink(path.c_str());
    return std::unexpected(bytes.error());
  }
  return writeCreated(path, *bytes);
}

namespace {

// The targets that write a grey file from a grey source, and how.
struct greyRow {
  std::string_view target;
  Result<std::string> (*encode)(const grayPicture& g, const imgOpts& o);
};
const greyRow kGreyEncoders[] = {
    {"png", [](const grayPicture& g, const imgOpts&) { return encodePNG(g); }},
    {"jpg", [](const grayPicture& g, const imgOpts& o) { return encodeJPEG(g, o.quality); }},
    {"bmp", [](const grayPicture& g, const imgOpts&) { return encodeBMP(g); }},
    {"tiff", [](const grayPicture& g, const imgOpts&) { return encodeTIFF(g); }},
    {"datauri", [](const grayPicture& g, const imgOpts&) { return encodePNG(g); }},
};

const greyRow* greyEncoder(std::string_view target) {
  for (const auto& r : kGreyEncoders)
    if (r.target == target) return &r;
  return nullptr;
}

// A grey source written as it was decoded, when nothing changes its pixels: the file the colour
// frame would give (its grey is the source's own), without the colour frame.
Status encodeGrey(const std::string& path, std::string_view target, const grayPicture& g, const imgSource& source,
                  const imgOpts& opts) {
  auto bytes = greyEncoder(target)->encode(g, opts);
  if (bytes && target == "jpg") *bytes = insertJPEGExif(std::move(*bytes), source, opts);
  if (!bytes) return std::unexpected(bytes.error());
  if (target == "datauri") return writeDataURI(path, "image/png", *bytes);
  return writeCreated(path, *bytes);
}

// One frame as the options make it: transformed, and grey on the background when asked.
Result<std::string> framePNG(picture p, int orient, bool fromSVG, const imgOpts& opts) {
  p = transformFrame(std::move(p), orient, fromSVG, opts);
  if (opts.grayscale) return encodePNG(toGray(grayscaleNRGBA(flattenOn(std::move(p), opts.background))));
  return encodePNG(p);
}

}  // namespace

Status writeFrames(const std::string& in, const std::string& folder, const imgOpts& opts) {
  auto bytes = readFile(in);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string format = sniffImage(*bytes, fileExt(in));
  if (format.empty()) return fail("not a recognised image: " + baseName(in));
  int n = 0;
  bool writing = false;  // an error now is the writer's, not the reader's
  auto put = [&](Result<std::string> png) -> Status {
    writing = true;
    if (!png) return std::unexpected(png.error());
    Status st = writeCreated(folder + "/" + sfmt("frame-%04d.png", ++n), *png);
    if (st) writing = false;
    return st;
  };
  auto unread = [&](const Error& e) { return fail(errorf("could not read the %s image: %w", toUpperAscii(format), e)); };
  auto readOrWrite = [&](Status st) -> Status { return st || writing ? st : unread(st.error()); };
  // Each frame is the source's own pixels, with no step through a format of fewer colours or bits.
  if (format == "png") {
    if (isAnimatedPNG(*bytes)) {
      auto anim = decodeAPNG(*bytes);
      if (!anim) return unread(anim.error());
      for (picture& f : anim->frames)
        if (Status st = put(framePNG(std::move(f), 1, false, opts)); !st) return st;
      return {};
    }
    if (!opts.hasOps()) {
      // The file is its one frame: every sample, bit depth and alpha as they are.
      if (auto p = decodePNG(*bytes); !p) return unread(p.error());
      return put(std::move(*bytes));
    }
  }
  if (format == "tiff") {
    const bool asIs = !opts.hasOps();
    Status st = decodeTIFFPages(*bytes, asIs, [&](tiffPage page, int orient) -> Status {
      if (!opts.autoorient) orient = 1;
      if (auto* d = std::get_if<deepPicture>(&page)) return put(encodePNG(orientDeep(*d, orient)));
      anyPicture& p = std::get<anyPicture>(page);
      if (asIs && orient == 1 && std::holds_alternative<grayPicture>(p)) return put(encodePNG(std::get<grayPicture>(p)));
      return put(framePNG(toNRGBA(std::move(p)), orient, false, opts));
    });
    return readOrWrite(st);
  }
  if (format == "pnm" && !opts.hasOps()) {
    auto deep = decodePNMDeep(*bytes);
    if (!deep) return unread(deep.error());
    if (*deep) return put(encodePNG(**deep));
  }
  if (format == "webp") {
    const int orient = imgExifOrientation(*bytes);
    return readOrWrite(decodeWEBPFrames(
        *bytes, [&](picture p) { return put(framePNG(std::move(p), orient >= 1 && orient <= 8 ? orient : 1, false, opts)); }));
  }
  auto src = decodeImageBytes(std::move(*bytes), baseName(in), true, opts, !opts.hasOps());
  if (!src) return std::unexpected(src.error());
  if (src->grey) {
    if (!opts.autoorient || src->orient == 1) return put(encodePNG(*src->grey));
    src->frames.push_back(toNRGBA(*src->grey));
    src->grey.reset();
  }
  const bool fromSVG = src->format == "svg";
  for (picture& f : src->frames)
    if (Status st = put(framePNG(std::move(f), src->orient, fromSVG, opts)); !st) return st;
  return {};
}

namespace {

// A PNG that is only resized: its rows are resampled while the file is still being decoded, with
// the bytes of the whole-frame way. Nothing when the row reader does not take the file
// (interlaced, damaged, too large): the whole-frame way then reads it and says what is wrong.
std::optional<imgSource> decodePNGResized(const std::string& in, const imgOpts& opts) {
  if (!opts.resizes() || opts.rotate != 0 || opts.flipH || opts.flipV) return std::nullopt;
  pngRowReader rd;
  if (!rd.open(in)) return std::nullopt;
  const int w = rd.width(), h = rd.height(), ch = rd.channels();
  const imgSize to = targetSize(w, h, false, opts);
  if (to.w == w && to.h == h) return std::nullopt;
  try {
    // libpng's rows go straight into the buffer the resampling reads.
    std::vector<uint8_t> pix(size_t(w) * h * ch);
    auto r = resizeWhileFilling(pix.data(), ch, w, h, to.w, to.h, [&](const std::function<void(int)>& ready) -> Status {
      for (int y = 0; y < h; y += kStripRows) {
        const int n = std::min(kStripRows, h - y);
        uint8_t* rows[kStripRows];
        for (int i = 0; i < n; ++i) rows[i] = pix.data() + size_t(y + i) * w * ch;
        if (Status st = rd.read(rows, n); !st) return st;
        ready(y + n);
      }
      return rd.finish();
    });
    if (!r) return std::nullopt;
    imgSource s;
    s.format = "png";  // the encoders need no raw bytes of a PNG
    s.gray = ch == 1;
    s.frames.push_back(std::move(*r));
    return s;
  } catch (const std::exception&) {
    return std::nullopt;  // no thread or no memory: the whole-frame way reports what is wrong
  }
}

}  // namespace

Status convertImage(const convOpts& options, const std::string& in, const std::string& out, std::string_view target) {
  const imgOpts opts = parseImgOpts(options);
  if (target == "png-frames") return writeFrames(in, out, opts);
  if (target == "jpg" && pngToJPEGInStrips(in, out, opts)) return {};
  // Only a PNG opens in the row reader, whatever its name, and a resize rules out every copy.
  if (target != "datauri")
    if (auto src = decodePNGResized(in, opts)) return encodeImage(out, target, std::move(src->frames), *src, opts);
  auto bytes = readFile(in);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string format = sniffImage(*bytes, fileExt(in));
  if (target == "datauri" && !opts.hasOps()) {
    if (auto mime = dataURIMime(format); !mime.empty()) return writeDataURI(out, mime, *bytes);
  }
  if (format == target && !opts.hasOps()) {
    bool reencode = target == "jpg" && (opts.qualitySet || (opts.autoorient && imgExifOrientation(*bytes) > 1));
    if (!reencode) return writeFile(out, *bytes);
  }
  // 16-bit samples stay 16-bit where the target holds them.
  if (!opts.hasOps() && (target == "png" || target == "tiff" || target == "datauri")) {
    int orient = 1;
    Result<std::optional<deepPicture>> deep = std::optional<deepPicture>();
    if (format == "png") deep = decodePNGDeep(*bytes);
    else if (format == "tiff") deep = decodeTIFFDeep(*bytes, &orient);
    else if (format == "pnm") deep = decodePNMDeep(*bytes);
    // A deep layout that cannot be read as it is goes the common way, which says what is wrong.
    if (deep && *deep) {
      const deepPicture d = opts.autoorient ? orientDeep(**deep, orient) : std::move(**deep);
      auto file = target == "tiff" ? encodeTIFF(d) : encodePNG(d);
      if (!file) return std::unexpected(file.error());
      if (target == "datauri") return writeDataURI(out, "image/png", *file);
      return writeCreated(out, *file);
    }
  }
  // An animated PNG keeps its frames where the target holds them.
  const bool allFrames = (target == "gif" && format == "gif") ||
                         (format == "png" && (target == "gif" || target == "webp" || target == "tiff") &&
                          isAnimatedPNG(*bytes));
  // The bytes in hand are the file: no second read.
  const bool greyWay = !opts.hasOps() && greyEncoder(target);
  auto source = decodeImageBytes(std::move(*bytes), baseName(in), allFrames, opts, greyWay);
  if (!source) return std::unexpected(source.error());
  if (source->grey) {
    if (!opts.autoorient || source->orient == 1) return encodeGrey(out, target, *source->grey, *source, opts);
    source->frames.push_back(toNRGBA(*source->grey));
    source->grey.reset();
  }
  const bool fromSVG = source->format == "svg";
  std::vector<picture> frames;
  frames.reserve(source->frames.size());
  for (auto& f : source->frames) frames.push_back(transformFrame(std::move(f), source->orient, fromSVG, opts));
  source->frames.clear();
  if (target == "datauri") {
    auto png = onEither(flattenGray(std::move(frames[0]), *source, "png", opts), [](const auto& p) { return encodePNG(p); });
    if (!png) return std::unexpected(png.error());
    return writeDataURI(out, "image/png", *png);
  }
  return encodeImage(out, target, std::move(frames), *source, opts);
}

}  // namespace mq
