#include "media/image_convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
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
     [](std::vector<picture>& f, const imgSource& s, const imgOpts& o) {
       return onEither(flattenGray(std::move(f[0]), s, "tiff", o), [](const auto& p) { return encodeTIFF(p); });
     }},
    {"webp",
     [](std::vector<picture>& f, const imgSource& s, const imgOpts& o) {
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

}  // namespace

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
  if (opts.grayscale) p = grayscaleNRGBA(p);
  if ((opts.grayscale || source.gray) && in(kGreyFiles) && imgOpaque(p)) {
    if (source.gray && !opts.grayscale) p = grayscaleNRGBA(p);
    return toGray(p);
  }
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
  const int loop = source.format == "gif" && source.gif ? source.gif->loopCount : 0;
  std::vector<gifOutFrame> out;
  out.reserve(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    gifOutFrame f;
    f.pic = quantizeNRGBA(frames[i], true);
    f.delay = source.gif && i < source.gif->delay.size() ? source.gif->delay[i] : 10;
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

Status writeGIFFrames(const std::string& in, const std::string& folder, const imgOpts& opts) {
  auto src = decodeImageFile(in, true, opts);
  if (!src) return std::unexpected(src.error());
  if (src->format != "gif") return fail("only GIF files have frames");
  for (size_t i = 0; i < src->frames.size(); ++i) {
    picture p = transformFrame(std::move(src->frames[i]), 1, false, opts);
    Result<std::string> png = opts.grayscale ? encodePNG(toGray(grayscaleNRGBA(flattenOn(std::move(p), opts.background))))
                                             : encodePNG(p);
    if (!png) return std::unexpected(png.error());
    std::string name = folder + "/" + sfmt("frame-%04d.png", int(i + 1));
    if (auto s = writeCreated(name, *png); !s) return s;
  }
  return {};
}

Status convertImage(const convOpts& options, const std::string& in, const std::string& out, std::string_view target) {
  const imgOpts opts = parseImgOpts(options);
  if (target == "png-frames") return writeGIFFrames(in, out, opts);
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
  const bool allFrames = target == "gif" && format == "gif";
  // The bytes in hand are the file: no second read.
  auto source = decodeImageBytes(std::move(*bytes), baseName(in), allFrames, opts);
  if (!source) return std::unexpected(source.error());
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
