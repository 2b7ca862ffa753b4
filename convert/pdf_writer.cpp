#include "convert/pdf_writer.h"

#include <zlib.h>

#include "base/file.h"
#include "base/format.h"
#include "convcore/converter.h"
#include "media/image_codecs.h"
#include "media/image_decode.h"
#include "media/image_opts.h"

namespace mq {

void pdfBuilder::begin(std::string_view version) {
  buf = "%PDF-" + std::string(version) + "\n%\xE2\xE3\xCF\xD3\n";
  offs.clear();
}

void pdfBuilder::obj(std::string_view body) {
  offs.push_back(buf.size());
  buf += sfmt("%d 0 obj\n%s\nendobj\n", offs.size(), body);
}

void pdfBuilder::obj(std::string_view body, std::string_view stream) {
  offs.push_back(buf.size());
  buf += sfmt("%d 0 obj\n<< %s /Length %d >>\nstream\n", offs.size(), body, stream.size());
  buf += stream;
  buf += "\nendstream\nendobj\n";
}

std::string pdfBuilder::finish() {
  size_t xref = buf.size();
  buf += sfmt("xref\n0 %d\n", offs.size() + 1);
  buf += "0000000000 65535 f \n";
  for (size_t o : offs) buf += sfmt("%010d 00000 n \n", o);
  buf += sfmt("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", offs.size() + 1, xref);
  return std::move(buf);
}

Result<std::string> deflate(std::string_view bytes) {
  uLongf cap = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(cap, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(bytes.data()),
                     static_cast<uLong>(bytes.size()), 9);
  if (rc != Z_OK) return fail(sfmt("deflate failed (zlib error %d)", rc));
  out.resize(cap);
  return out;
}

// A point figure as PDF reads it: a full stop for the decimal sign whatever the locale says.
std::string ptStr(double v) { return sfmt("%.2f", v); }

namespace {

// One page's picture: its image object (dictionary and data), and its soft mask when it has one.
struct pdfPicture {
  int w = 0, h = 0;  // as stored
  int orient = 1;    // how the page shows it (1 to 8, as EXIF counts)
  std::string image, data, mask, maskData;
};

// The content stream that draws the picture upright on a page of the shown size (W by H points):
// the unit square of the image mapped through the turn its orientation asks for.
std::string pageContent(const pdfPicture& pic, double dpi) {
  const double Ws = pic.w * 72.0 / dpi, Hs = pic.h * 72.0 / dpi;
  if (pic.orient < 2 || pic.orient > 8) return sfmt("q %s 0 0 %s 0 0 cm /Im0 Do Q", ptStr(Ws), ptStr(Hs));
  // Where a stored point (sx, sy), from the top left, is shown: X = ax sx + bx sy + cx, Y likewise.
  struct turn {
    double ax, bx, cx, ay, by, cy;
  };
  const turn t[] = {{}, {1, 0, 0, 0, 1, 0},     {-1, 0, Ws, 0, 1, 0}, {-1, 0, Ws, 0, -1, Hs}, {1, 0, 0, 0, -1, Hs},
                    {0, 1, 0, 1, 0, 0},      {0, -1, Hs, 1, 0, 0}, {0, -1, Hs, -1, 0, Ws}, {0, 1, 0, -1, 0, Ws}};
  const turn& m = t[pic.orient];
  const double Hd = pic.orient >= 5 ? Ws : Hs;
  const double a = m.ax * Ws, c = -m.bx * Hs, e = m.bx * Hs + m.cx;
  const double b = -m.ay * Ws, d = m.by * Hs, f = Hd - m.by * Hs - m.cy;
  return sfmt("q %s %s %s %s %s %s cm /Im0 Do Q", ptStr(a), ptStr(b), ptStr(c), ptStr(d), ptStr(e), ptStr(f));
}

// The image and, when some sample of alpha is not opaque, its soft mask, each Flate-compressed:
// colour holds 1 or 3 samples a pixel of bits each, alpha 1 (empty: none).
Status putSamples(pdfPicture& out, int w, int h, int bits, std::string_view colour, std::string_view alpha) {
  const char* space = colour.size() / (size_t(w) * h * (bits / 8)) == 3 ? "/DeviceRGB" : "/DeviceGray";
  out.w = w, out.h = h;
  auto z = deflate(colour);
  if (!z) return fail(z.error());
  out.data = std::move(*z);
  out.image = sfmt("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s /BitsPerComponent %d "
                   "/Filter /FlateDecode",
                   w, h, space, bits);
  if (!alpha.empty()) {
    auto za = deflate(alpha);
    if (!za) return fail(za.error());
    out.maskData = std::move(*za);
    out.mask = sfmt("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent %d "
                    "/Filter /FlateDecode",
                    w, h, bits);
  }
  return {};
}

Status flatePicture(const picture& p, pdfPicture& out) {
  const size_t n = size_t(p.w) * size_t(p.h);
  std::string rgb(n * 3, '\0'), alpha(n, '\0');
  bool opaque = true;
  const uint8_t* px = p.pix.data();
  for (size_t i = 0; i < n; ++i) {
    rgb[i * 3] = static_cast<char>(px[i * 4]);
    rgb[i * 3 + 1] = static_cast<char>(px[i * 4 + 1]);
    rgb[i * 3 + 2] = static_cast<char>(px[i * 4 + 2]);
    alpha[i] = static_cast<char>(px[i * 4 + 3]);
    opaque = opaque && px[i * 4 + 3] == 255;
  }
  return putSamples(out, p.w, p.h, 8, rgb, opaque ? std::string_view() : std::string_view(alpha));
}

// 16-bit samples stay 16-bit (big-endian, as PDF stores them).
Status flateDeep(const deepPicture& d, pdfPicture& out) {
  const size_t n = size_t(d.w) * size_t(d.h);
  const int colours = d.channels >= 3 ? 3 : 1;
  const bool hasAlpha = d.channels == 2 || d.channels == 4;
  std::string col(n * colours * 2, '\0'), alpha(hasAlpha ? n * 2 : 0, '\0');
  bool opaque = true;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t* s = &d.pix[i * d.channels];
    for (int c = 0; c < colours; ++c) {
      col[(i * colours + c) * 2] = char(s[c] >> 8);
      col[(i * colours + c) * 2 + 1] = char(s[c] & 0xFF);
    }
    if (hasAlpha) {
      const uint16_t a = s[d.channels - 1];
      alpha[i * 2] = char(a >> 8), alpha[i * 2 + 1] = char(a & 0xFF);
      opaque = opaque && a == 65535;
    }
  }
  return putSamples(out, d.w, d.h, 16, col, opaque ? std::string_view() : std::string_view(alpha));
}

}  // namespace

Status writeImagePDF(const std::string& in, const std::string& out, double dpi) {
  auto bytes = readFile(in);
  if (!bytes) return fail(bytes.error());
  if (dpi <= 0) dpi = 96;
  const std::string fmt = sniffImage(*bytes, fileExt(in));
  if (fmt != "png" && fmt != "jpg" && fmt != "gif" && fmt != "bmp" && fmt != "webp")
    return fail("not a readable image: " + (fmt.empty() ? std::string("unknown format") : fmt + " is not read here"));

  // One page a picture: every frame of an animation, each shown upright.
  std::vector<pdfPicture> pages;
  bool deep = false;
  if (fmt == "jpg") {
    auto hd = readJPEGHeader(*bytes);
    if (!hd) return fail("not a readable image: " + hd.error().text());
    // Colour and grey JPEGs go in as they are; the viewer decodes them, and the page turns them.
    if ((hd->model == jpegHeader::YCbCr && hd->components == 3) || hd->model == jpegHeader::Gray) {
      pdfPicture pic;
      pic.w = hd->w, pic.h = hd->h;
      const int o = imgExifOrientation(*bytes);
      pic.orient = o >= 1 && o <= 8 ? o : 1;
      const char* cs = hd->model == jpegHeader::Gray ? "/ColorSpace /DeviceGray" : "/ColorSpace /DeviceRGB";
      pic.image = sfmt("/Type /XObject /Subtype /Image /Width %d /Height %d %s /BitsPerComponent 8 /Filter /DCTDecode",
                       pic.w, pic.h, cs);
      pic.data = std::move(*bytes);
      pages.push_back(std::move(pic));
    }
  }
  if (pages.empty() && fmt == "png") {
    if (auto d = decodePNGDeep(*bytes); d && *d) {
      pdfPicture pic;
      if (Status st = flateDeep(**d, pic); !st) return st;
      pages.push_back(std::move(pic));
      deep = true;
    }
  }
  if (pages.empty() && fmt == "webp") {
    const int o = imgExifOrientation(*bytes);
    Status st = decodeWEBPFrames(*bytes, [&](picture p) -> Status {
      pdfPicture pic;
      if (Status s2 = flatePicture(orientImage(std::move(p), o >= 1 && o <= 8 ? o : 1), pic); !s2) return s2;
      pages.push_back(std::move(pic));
      return {};
    });
    if (!st) return fail(errorf("could not read the WEBP image: %w", st.error()));
  }
  if (pages.empty()) {
    auto src = decodeImageBytes(std::move(*bytes), in, fmt == "gif" || fmt == "png", imgOpts{});
    if (!src) return fail(src.error());
    if (src->frames.empty()) return fail("not a readable image: no picture in the file");
    for (picture& f : src->frames) {
      pdfPicture pic;
      if (Status st = flatePicture(orientImage(toNRGBA(std::move(f)), src->orient), pic); !st) return st;
      f = picture();
      pages.push_back(std::move(pic));
    }
  }

  // Objects: the catalog, the page tree, then page, contents, image and mask (when there is one)
  // of each page in turn.
  std::vector<int> first;
  int next = 3;
  for (const pdfPicture& p : pages) {
    first.push_back(next);
    next += p.mask.empty() ? 3 : 4;
  }
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) kids += sfmt("%s%d 0 R", i ? " " : "", first[i]);
  pdfBuilder b;
  b.begin(deep ? "1.5" : "1.4");  // 16-bit samples came with PDF 1.5
  b.obj("<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(sfmt("<< /Type /Pages /Kids [%s] /Count %d >>", kids, pages.size()));
  for (size_t i = 0; i < pages.size(); ++i) {
    pdfPicture& p = pages[i];
    const bool turned = p.orient >= 5 && p.orient <= 8;
    const std::string W = ptStr((turned ? p.h : p.w) * 72.0 / dpi), H = ptStr((turned ? p.w : p.h) * 72.0 / dpi);
    const int n = first[i];
    b.obj(sfmt("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %s %s] /Resources << /XObject << /Im0 %d 0 R >> >> "
               "/Contents %d 0 R >>",
               W, H, n + 2, n + 1));
    b.obj("", pageContent(p, dpi));
    if (!p.mask.empty()) p.image += sfmt(" /SMask %d 0 R", n + 3);
    b.obj(p.image, p.data);
    if (!p.mask.empty()) b.obj(p.mask, p.maskData);
    p = pdfPicture();
  }
  return writeFile(out, b.finish());
}

Status imageToPDF(convCtx& ctx, const std::string& in, const std::string& out) {
  return writeImagePDF(in, out, static_cast<double>(ctx.Opts.Int("dpi", 96)));
}

}  // namespace mq
