#include "convert/pdf_writer.h"

#include <zlib.h>

#include <cstdio>

#include "base/file.h"
#include "base/format.h"
#include "convcore/converter.h"
#include "media/image_codecs.h"
#include "media/image_decode.h"
#include "media/image_opts.h"

namespace mq {

void pdfBuilder::begin() {
  buf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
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

std::string ptStr(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v);  // digits and a point only: no locale is in force
  return b;
}

Status writeImagePDF(const std::string& in, const std::string& out, double dpi) {
  auto bytes = readFile(in);
  if (!bytes) return fail(bytes.error());
  if (dpi <= 0) dpi = 96;
  const std::string fmt = sniffImage(*bytes, fileExt(in));
  if (fmt != "png" && fmt != "jpg" && fmt != "gif" && fmt != "bmp" && fmt != "webp")
    return fail("not a readable image: " + (fmt.empty() ? std::string("unknown format") : fmt + " is not read here"));

  int w = 0, h = 0;
  std::string image, mask;
  if (fmt == "jpg") {
    auto hd = readJPEGHeader(*bytes);
    if (!hd) return fail("not a readable image: " + hd.error().text());
    // Colour and grey JPEGs go in as they are; the viewer decodes them.
    if ((hd->model == jpegHeader::YCbCr && hd->components == 3) || hd->model == jpegHeader::Gray) {
      w = hd->w, h = hd->h;
      const char* cs = hd->model == jpegHeader::Gray ? "/ColorSpace /DeviceGray" : "/ColorSpace /DeviceRGB";
      image = sfmt("/Type /XObject /Subtype /Image /Width %d /Height %d %s /BitsPerComponent 8 /Filter /DCTDecode", w,
                   h, cs);
    }
  }
  std::string data;
  std::string alphaData;
  if (image.empty()) {
    auto src = decodeImageBytes(std::move(*bytes), in, false, imgOpts{});
    if (!src) return fail(src.error());
    if (src->frames.empty()) return fail("not a readable image: no picture in the file");
    picture p = toNRGBA(std::move(src->frames.front()));
    w = p.w, h = p.h;
    const size_t n = size_t(w) * size_t(h);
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
    p = picture();
    auto z = deflate(rgb);
    if (!z) return fail(z.error());
    data = std::move(*z);
    image = sfmt("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                 "/Filter /FlateDecode",
                 w, h);
    if (!opaque) {
      image += " /SMask 6 0 R";
      auto za = deflate(alpha);
      if (!za) return fail(za.error());
      alphaData = std::move(*za);
      mask = sfmt("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 8 "
                  "/Filter /FlateDecode",
                  w, h);
    }
  } else {
    data = std::move(*bytes);
  }

  const std::string W = ptStr(w * 72.0 / dpi), H = ptStr(h * 72.0 / dpi);
  pdfBuilder b;
  b.begin();
  b.obj("<< /Type /Catalog /Pages 2 0 R >>");
  b.obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(sfmt("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %s %s] /Resources << /XObject << /Im0 5 0 R >> >> "
             "/Contents 4 0 R >>",
             W, H));
  b.obj("", sfmt("q %s 0 0 %s 0 0 cm /Im0 Do Q", W, H));
  b.obj(image, data);
  if (!mask.empty()) b.obj(mask, alphaData);
  return writeFile(out, b.finish());
}

Status imageToPDF(convCtx& ctx, const std::string& in, const std::string& out) {
  return writeImagePDF(in, out, static_cast<double>(ctx.Opts.Int("dpi", 96)));
}

}  // namespace mq
