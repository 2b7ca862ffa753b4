// JPEG through libjpeg-turbo. The decoder turns "premature end" into an error instead of handing
// back a picture padded with grey; the encoder writes no JFIF segment so that an EXIF segment can
// follow the start-of-image marker.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "base/file.h"
#include "base/format.h"
#include "media/image_codecs.h"

namespace mq {

namespace {

// The error manager handed to libjpeg, with room for a jump target and message behind it. mgr must
// stay the first member: cinfo.err points at mgr, and the handlers cast that pointer back to the
// whole struct.
struct jpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX] = {0};
};

// libjpeg requires that error_exit not return, so this formats the message and jumps to the setjmp
// of whichever function is running. That frame must still be live, and destructors between it and
// here do not run.
void onExit(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  longjmp(e->jump, 1);
}

// Replaces libjpeg's own handler, so trace messages and all warnings but the one for missing data
// are dropped silently and decoding goes on.
void onMessage(j_common_ptr c, int level) {
  // A truncated file is an error, not a picture with a grey bottom.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) {
    auto* e = reinterpret_cast<jpegErr*>(c->err);
    std::snprintf(e->msg, sizeof e->msg, "unexpected end of data");
    longjmp(e->jump, 1);
  }
}

// Lowers a leading capital so the message can follow a prefix, unless the second letter is a
// capital too: "Unsupported marker" becomes "unsupported marker", while "JPEG" stays as it is.
std::string lowerFirst(const char* m) {
  std::string s = m;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 32;
  return s;
}

bool decodeInto(std::string_view data, anyPicture& out, std::string& err) {
  jpeg_decompress_struct cinfo;
  jpegErr jerr;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = onExit;
  jerr.mgr.emit_message = onMessage;
  // Set before the first libjpeg call that can fail, since creating the decompressor can already
  // report an error.
  if (setjmp(jerr.jump)) {
    err = lowerFirst(jerr.msg);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  // TRUE makes a stream that holds tables but no image an error. The dimensions and the colour
  // space are known from here on, before any pixel memory is taken.
  jpeg_read_header(&cinfo, TRUE);
  if (!checkPictureSize(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    err = "image is too large";
    return false;
  }
  // Every 8 x 8 block takes a bit at least (its DC, in the first scan of a progressive file).
  if (Status st = checkFillable(cinfo.image_width, cinfo.image_height, data.size(), 512, "JPEG data"); !st) {
    jpeg_destroy_decompress(&cinfo);
    err = st.error().text();
    return false;
  }
  const int w = int(cinfo.image_width), h = int(cinfo.image_height);
  bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  bool isCMYK = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but neither into RGB, so four-ink pictures come out as CMYK and
  // are finished by hand. The choice must be made before jpeg_start_decompress. For the RGBA
  // output libjpeg-turbo fills alpha with 255.
  cinfo.out_color_space = grey ? JCS_GRAYSCALE : isCMYK ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  uint8_t* base;
  size_t stride;
  if (grey) {
    out = grayPicture::unset(w, h);
    // base points into the pixels owned by out, so out must not be reassigned until the last use
    // of base.
    base = std::get<grayPicture>(out).pix.data();
    stride = size_t(w);
  } else {
    out = picture::unset(w, h);
    base = std::get<picture>(out).pix.data();
    stride = size_t(w) * 4;
  }
  // CMYK rows land in place (4 bytes a pixel too) and are turned into RGB below.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[8];
    int n = 0;
    // Offers up to 8 rows a call, so a height of 20 is offered as 8, 8 and 4. libjpeg may deliver
    // fewer than offered; the row pointers are rebuilt from output_scanline each time, so no row
    // is skipped.
    for (; n < 8 && cinfo.output_scanline + n < cinfo.output_height; ++n)
      rows[n] = base + size_t(cinfo.output_scanline + n) * stride;
    jpeg_read_scanlines(&cinfo, rows, n);
  }
  bool inverted = cinfo.saw_Adobe_marker;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (isCMYK) {
    const size_t n = size_t(w) * h;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* p = base + i * 4;
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      // Files with an Adobe marker store inks inverted, 255 meaning no ink. The others are flipped
      // to that form, so one formula serves both.
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      // With inverted inks a channel is colour times black over 255, and the 127 rounds to
      // nearest: c = 200 and k = 128 give (25600 + 127) / 255 = 100.
      p[0] = uint8_t((c * k + 127) / 255);
      p[1] = uint8_t((m * k + 127) / 255);
      p[2] = uint8_t((y * k + 127) / 255);
      p[3] = 255;
    }
  }
  return true;
}

// Every JPEG we write has these settings, whole or row by row.
void setUpCompress(jpeg_compress_struct& cinfo, int w, int h, bool grey, int quality) {
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
  cinfo.input_components = grey ? 1 : 4;
  // jpeg_set_defaults reads in_color_space to choose the colour space of the file, so this has to
  // come first.
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  // TRUE keeps the quantisation tables within baseline limits, even at low quality.
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Must follow jpeg_set_defaults, which switches the JFIF header on again for grey and YCbCr
  // files.
  cinfo.write_JFIF_header = FALSE;
  cinfo.write_Adobe_marker = FALSE;
}

// Compresses tightly packed rows, 1 byte a pixel for grey and 4 otherwise, into memory, and copies
// the result to out only once the stream is complete.
bool encodeRows(const uint8_t* pix, int w, int h, bool grey, int quality, std::string& out, std::string& err) {
  jpeg_compress_struct cinfo;
  jpegErr jerr;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = onExit;
  // A null buffer of size 0 tells jpeg_mem_dest to allocate with malloc and grow as needed;
  // freeing it is left to the caller.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(jerr.jump)) {
    err = lowerFirst(jerr.msg);
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  setUpCompress(cinfo, w, h, grey, quality);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = size_t(w) * (grey ? 1 : 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[16];
    int n = 0;
    for (; n < 16 && cinfo.next_scanline + n < cinfo.image_height; ++n)
      rows[n] = const_cast<uint8_t*>(pix) + size_t(cinfo.next_scanline + n) * stride;
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  // buf and size describe the finished stream only after jpeg_finish_compress, so the copy cannot
  // be made earlier.
  out.assign(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return true;
}

// 65500 is libjpeg's own limit on a side, a little under the 65535 the format can express.
// Checking here also keeps negative sizes from being cast to the unsigned JDIMENSION.
bool sizeFits(int w, int h) { return w >= 1 && h >= 1 && w <= 65500 && h <= 65500; }

}  // namespace

// On failure the partly filled picture is discarded and only the message is returned.
Result<anyPicture> decodeJPEG(std::string_view data) {
  anyPicture out;
  std::string err;
  if (!decodeInto(data, out, err)) return fail(err.empty() ? "invalid JPEG" : err);
  return out;
}

// Reads as far as the frame header and decodes no pixels. No size limit is applied, so the
// dimensions may be ones that decodeJPEG refuses.
Result<jpegHeader> readJPEGHeader(std::string_view data) {
  jpeg_decompress_struct cinfo;
  jpegErr jerr;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = onExit;
  jerr.mgr.emit_message = onMessage;
  if (setjmp(jerr.jump)) {
    std::string err = lowerFirst(jerr.msg);
    jpeg_destroy_decompress(&cinfo);
    return fail(err.empty() ? "invalid JPEG" : err);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  jpegHeader h;
  h.w = int(cinfo.image_width);
  h.h = int(cinfo.image_height);
  h.components = cinfo.num_components;
  // This is the colour space stored in the file as libjpeg infers it, not the one decodeJPEG
  // delivers.
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE: h.model = jpegHeader::Gray; break;
    case JCS_YCbCr: h.model = jpegHeader::YCbCr; break;
    case JCS_RGB: h.model = jpegHeader::RGB; break;
    case JCS_CMYK: h.model = jpegHeader::CMYK; break;
    case JCS_YCCK: h.model = jpegHeader::YCCK; break;
    default: h.model = jpegHeader::Other; break;
  }
  jpeg_destroy_decompress(&cinfo);
  return h;
}

// Alpha is ignored, not blended: a transparent pixel is written with whatever its RGB bytes hold,
// so flattening has to happen before this call.
Result<std::string> encodeJPEG(const picture& p, int quality) {
  if (!sizeFits(p.w, p.h)) return fail("image size not supported by JPEG");
  std::string out, err;
  if (!encodeRows(p.pix.data(), p.w, p.h, false, quality, out, err)) return fail(errorf("jpeg: %s", err).text());
  return out;
}

Result<std::string> encodeJPEG(const grayPicture& g, int quality) {
  if (!sizeFits(g.w, g.h)) return fail("image size not supported by JPEG");
  std::string out, err;
  if (!encodeRows(g.pix.data(), g.w, g.h, true, quality, out, err)) return fail(errorf("jpeg: %s", err).text());
  return out;
}

}  // namespace mq

namespace mq {

// The compressor's output goes through a buffer of ours straight into the file.
struct jpegRowWriter::state {
  // cinfo keeps pointers to jerr, dest and the state itself, so the state must stay at one address
  // while the compressor exists.
  jpeg_compress_struct cinfo;
  jpegErr jerr;
  jpeg_destination_mgr dest;
  int fd = -1;
  std::string path;
  std::vector<uint8_t> buf = std::vector<uint8_t>(256 * 1024);
  int writeErr = 0;  // errno of a failed write
  // made means the compressor needs destroying, started that rows may be written, and broken that
  // an error has ended the session for good.
  bool made = false, started = false, broken = false;
};

namespace {

jpegRowWriter::state& stateOf(j_compress_ptr c) { return *static_cast<jpegRowWriter::state*>(c->client_data); }

void initDest(j_compress_ptr c) {
  auto& s = stateOf(c);
  s.dest.next_output_byte = s.buf.data();
  s.dest.free_in_buffer = s.buf.size();
}

// Writes the first n bytes of the buffer. The errno is stored before ERREXIT, which jumps away and
// does not return, so that jpegGuarded can report the system error instead of libjpeg's general
// one.
void putOut(j_compress_ptr c, size_t n) {
  auto& s = stateOf(c);
  if (int e = fdWriteAll(s.fd, std::string_view(reinterpret_cast<const char*>(s.buf.data()), n))) {
    s.writeErr = e;
    ERREXIT(c, JERR_FILE_WRITE);
  }
}

boolean emptyDest(j_compress_ptr c) {
  auto& s = stateOf(c);
  // libjpeg asks for this when the buffer is full, and free_in_buffer cannot be relied on then, so
  // the whole buffer is written.
  putOut(c, s.buf.size());
  initDest(c);
  return TRUE;
}

void termDest(j_compress_ptr c) {
  auto& s = stateOf(c);
  // Only the used part goes out at the end: with 200000 of the 262144 bytes free, 62144 are
  // written.
  putOut(c, s.buf.size() - s.dest.free_in_buffer);
}

// Runs f under libjpeg's error jump; f keeps nothing with a destructor in its frame. After an
// error every call fails.
template <class F>
Status jpegGuarded(jpegRowWriter::state& s, F&& f) {
  if (s.broken) return fail("jpeg: the file was left unfinished");
  // The jump target is set anew for each call, because the frame of an earlier call is gone by the
  // time the next one runs.
  if (setjmp(s.jerr.jump)) {
    s.broken = true;
    if (s.writeErr) return fail(sysError("write " + s.path, s.writeErr));
    return fail(errorf("jpeg: %s", lowerFirst(s.jerr.msg)).text());
  }
  f();
  return {};
}

}  // namespace

jpegRowWriter::jpegRowWriter(int fd, std::string path) : s_(std::make_unique<state>()) {
  s_->fd = fd;
  s_->path = std::move(path);
}

jpegRowWriter::~jpegRowWriter() {
  // Frees the compressor only: an unfinished picture is not completed, and fd is not closed.
  if (s_->made) jpeg_destroy_compress(&s_->cinfo);
}

Status jpegRowWriter::start(int w, int h, int channels, int quality) {
  state& s = *s_;
  // Refused arguments return before jpegGuarded, so they do not mark the writer as broken.
  if (!sizeFits(w, h)) return fail("image size not supported by JPEG");
  if (channels != 1 && channels != 3 && channels != 4) return fail("jpeg: rows of 1, 3 or 4 bytes a pixel");
  s.cinfo.err = jpeg_std_error(&s.jerr.mgr);
  s.jerr.mgr.error_exit = onExit;
  // jpeg_create_compress clears the struct but keeps err and client_data, so these two may be set
  // before it, whereas dest has to wait until after.
  s.cinfo.client_data = &s;
  return jpegGuarded(s, [&] {
    jpeg_create_compress(&s.cinfo);
    s.made = true;
    s.dest.init_destination = initDest;
    s.dest.empty_output_buffer = emptyDest;
    s.dest.term_destination = termDest;
    s.cinfo.dest = &s.dest;
    setUpCompress(s.cinfo, w, h, channels == 1, quality);
    // RGB rows give the same samples as RGBA ones: the colour conversion never reads alpha.
    if (channels == 3) s.cinfo.input_components = 3, s.cinfo.in_color_space = JCS_EXT_RGB;
    jpeg_start_compress(&s.cinfo, TRUE);
    // Reached only if jpeg_start_compress succeeded, so write and finish after a failed start
    // answer "not started".
    s.started = true;
  });
}

// Rows come top to bottom, each of width times channels bytes. libjpeg may take fewer rows than it
// is offered, so the loop goes on from the number it reports.
Status jpegRowWriter::write(const uint8_t* const* rows, int n) {
  state& s = *s_;
  if (!s.started) return fail("jpeg: not started");
  return jpegGuarded(s, [&] {
    for (int done = 0; done < n;)
      done += int(jpeg_write_scanlines(&s.cinfo, const_cast<JSAMPARRAY>(rows + done), JDIMENSION(n - done)));
  });
}

// Flushes the last bytes through termDest. If fewer rows than the height were written, libjpeg
// raises an error and the writer is broken.
Status jpegRowWriter::finish() {
  state& s = *s_;
  if (!s.started) return fail("jpeg: not started");
  return jpegGuarded(s, [&] { jpeg_finish_compress(&s.cinfo); });
}

}  // namespace mq
