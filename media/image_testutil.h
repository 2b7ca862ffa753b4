// Small fixtures for the picture tests: temporary folders, test pictures, PNGs of every layout,
// JPEGs carrying an EXIF orientation, and the outside programs that check our files.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "media/image.h"
#include "media/image_codecs.h"

namespace mq::imgtest {

struct TempDir {
  std::string path;
  TempDir() {
    auto d = makeTempDir("mq-img-");
    if (d) path = *d;
  }
  ~TempDir() {
    if (!path.empty()) (void)removeAll(path);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// A picture whose every pixel differs from its neighbours, with optional transparency.
inline picture gradient(int w, int h, bool alpha = false) {
  picture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.set(x, y,
            {uint8_t(x * 255 / std::max(1, w - 1)), uint8_t(y * 255 / std::max(1, h - 1)), uint8_t((x * 7 + y * 13) & 255),
             uint8_t(alpha ? (x + y) % 3 == 0 ? 0 : 128 + (x * 5) % 128 : 255)});
  return p;
}

inline picture solid(int w, int h, rgbaColor c) {
  picture p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.set(x, y, c);
  return p;
}

// "Exif\0\0" and a little-endian TIFF block whose first directory holds only Orientation.
inline std::string exifPayload(int orientation) {
  std::string t("Exif\0\0II*\0\x08\0\0\0", 14);
  t += std::string("\x01\x00", 2);                          // one entry
  t += std::string("\x12\x01\x03\x00\x01\x00\x00\x00", 8);  // tag 274, SHORT, count 1
  t += char(orientation & 0xFF);
  t += char(orientation >> 8);
  t += std::string("\0\0\0\0\0\0", 6);  // value padding, no next directory
  return t;
}

// A JPEG of p with an APP1 EXIF segment right after SOI.
template <class Pic>
std::string jpegWithOrientation(const Pic& p, int orientation) {
  std::string j = *encodeJPEG(p, 95);
  std::string payload = exifPayload(orientation);
  std::string seg = "\xFF\xE1";
  seg += char((payload.size() + 2) >> 8);
  seg += char((payload.size() + 2) & 0xFF);
  return j.substr(0, 2) + seg + payload + j.substr(2);
}

// Odd PNGs written straight with libpng: rows are given in the file's own sample layout.
struct pngSpec {
  pngSpec(int w_, int h_, int depth_, int colorType_, bool interlace_ = false)
      : w(w_), h(h_), depth(depth_), colorType(colorType_), interlace(interlace_) {}
  int w, h, depth, colorType;
  bool interlace = false;
  std::vector<png_color> palette;
  std::vector<uint8_t> trnsAlpha;  // for palettes
  bool trnsGrey = false;  // a tRNS value: grey, or red, green and blue alike for RGB
  uint16_t trnsValue = 0;
};

inline void appendOut(png_structp png, png_bytep d, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(d), n);
}

inline std::string writePNG(const pngSpec& s, const std::vector<std::vector<uint8_t>>& rows) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(png, &out, appendOut, nullptr);
  png_set_IHDR(png, info, s.w, s.h, s.depth, s.colorType, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
  if (!s.trnsAlpha.empty()) png_set_tRNS(png, info, s.trnsAlpha.data(), int(s.trnsAlpha.size()), nullptr);
  if (s.trnsGrey) {
    png_color_16 c{};
    c.gray = c.red = c.green = c.blue = s.trnsValue;
    png_set_tRNS(png, info, nullptr, 0, &c);
  }
  png_write_info(png, info);
  std::vector<png_bytep> ptrs;
  for (auto& r : rows) ptrs.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The error's sentence, or "<no error>" when the call succeeded.
template <class T>
std::string errOf(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().text();
}

inline std::string slurpFile(const std::string& p) {
  auto r = readFile(p);
  return r ? *r : std::string();
}

inline void writeOrDie(const std::string& path, std::string_view bytes) { ASSERT_TRUE(writeFile(path, bytes)); }

inline bool same(const picture& a, const picture& b) { return a.w == b.w && a.h == b.h && a.pix == b.pix; }

inline int maxDiff(const picture& a, const picture& b) {
  if (a.w != b.w || a.h != b.h) return 256;
  int m = 0;
  for (size_t i = 0; i < a.pix.size(); ++i) m = std::max(m, std::abs(int(a.pix[i]) - int(b.pix[i])));
  return m;
}

// Outside readers. Each returns "" when the program is missing (the caller skips).
inline std::string identifyPath() {
  for (const char* p : {"/usr/bin/identify", "/usr/bin/identify-im6.q16"})
    if (isRegular(p)) return p;
  return findOnPath("identify");
}

// A python3 that has PIL, Debian's first.
inline std::string pilPython() {
  static std::string found = [] {
    for (std::string py : {std::string("/usr/bin/python3"), findOnPath("python3")}) {
      if (py.empty() || !isRegular(py)) continue;
      auto r = runProcess(ProcSpec{.argv = {py, "-c", "import PIL.Image"}});
      if (r && r->status == 0) return py;
    }
    return std::string();
  }();
  return found;
}

// For each file, "FORMAT WxH MODE R G B A" as PIL sees it (the pixel at 7,5 after converting to
// RGBA), in one run of python; a file PIL cannot read gives "error: ..." on its line.
inline std::vector<std::string> pilInfo(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {pilPython(), "-c",
                                   "import sys, PIL.Image as I\n"
                                   "for f in sys.argv[1:]:\n"
                                   "  try:\n"
                                   "    im = I.open(f); im.load()\n"
                                   "    px = im.convert('RGBA').getpixel((7, 5)) if im.size[0] > 7 and im.size[1] > 5 else (0, 0, 0, 0)\n"
                                   "    print(im.format, '%dx%d' % im.size, im.mode, *px)\n"
                                   "  except Exception as e:\n"
                                   "    print('error:', str(e).replace('\\n', ' '))\n"};
  argv.insert(argv.end(), files.begin(), files.end());
  auto r = runProcess(ProcSpec{.argv = argv});
  std::vector<std::string> lines;
  if (!r || r->status != 0) return std::vector<std::string>(files.size(), "error: " + (r ? r->errTail : r.error().text()));
  size_t i = 0;
  while (i < r->out.size()) {
    size_t j = r->out.find('\n', i);
    if (j == std::string::npos) j = r->out.size();
    lines.push_back(r->out.substr(i, j - i));
    i = j + 1;
  }
  lines.resize(files.size(), "error: no answer");
  return lines;
}

// A file's pixels as PIL gives them in RGBA; a picture without pixels when PIL cannot read it.
inline picture pilPixels(const std::string& file) {
  auto r = runProcess(ProcSpec{.argv = {pilPython(), "-c",
                                        "import sys, PIL.Image as I\n"
                                        "im = I.open(sys.argv[1]).convert('RGBA')\n"
                                        "sys.stdout.write('%d %d\\n' % im.size); sys.stdout.flush()\n"
                                        "sys.stdout.buffer.write(im.tobytes())\n",
                                        file}});
  picture p;
  if (!r || r->status != 0) return p;
  size_t nl = r->out.find('\n');
  int w = 0, h = 0;
  if (nl == std::string::npos || std::sscanf(r->out.c_str(), "%d %d", &w, &h) != 2) return p;
  if (r->out.size() - nl - 1 != size_t(w) * h * 4) return p;
  p = picture::unset(w, h);
  std::memcpy(p.pix.data(), r->out.data() + nl + 1, p.pix.size());
  return p;
}

// A real tool's path, or "" when it is not installed.
inline std::string toolPath(const std::string& path) { return isRegular(path) ? path : std::string(); }

}  // namespace mq::imgtest
