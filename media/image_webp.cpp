// WebP through libwebp: decoding to non-premultiplied RGBA (the first frame of an animation),
// lossless encoding that keeps the exact colour under fully transparent pixels.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "media/image_codecs.h"

namespace mq {

namespace {

// A code can cost next to nothing, so the copy length bounds what a byte fills: 4096 pixels, as
// for GIF. libwebp holds a lossless picture twice while it decodes.
constexpr double kWebpPixelsPerByte = 4096;

// Shared by both decoders for files without animation. The order matters: WebPGetInfo reads the
// dimensions from the header alone, so the size limit and the pixels-per-byte bound can refuse a
// small file that claims a huge picture before its pixel buffer is created.
Result<picture> decodeStill(const uint8_t* data, size_t size) {
  int w = 0, h = 0;
  if (!WebPGetInfo(data, size, &w, &h)) return fail("invalid WebP data");
  if (!checkPictureSize(w, h)) return fail("image is too large");
  if (Status st = checkFillable(w, h, size, kWebpPixelsPerByte, "WebP data"); !st) return std::unexpected(st.error());
  picture p = picture::unset(w, h);
  // The stride of w * 4 means four bytes per pixel and no padding between rows. libwebp checks it
  // against the buffer length and fails if the rows would not fit.
  if (!WebPDecodeRGBAInto(data, size, p.pix.data(), p.pix.size(), w * 4)) return fail("invalid WebP data");
  return p;
}

}  // namespace

Result<picture> decodeWEBP(std::string_view data) {
  auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  WebPBitstreamFeatures feat;
  if (WebPGetFeatures(bytes, data.size(), &feat) != VP8_STATUS_OK) return fail("invalid WebP data");
  if (!feat.has_animation) return decodeStill(bytes, data.size());
  WebPData wd{bytes, data.size()};
  WebPAnimDecoderOptions opt;
  WebPAnimDecoderOptionsInit(&opt);
  // MODE_RGBA gives straight alpha. The lower-case libwebp modes such as MODE_rgbA would multiply
  // the colours by alpha.
  opt.color_mode = MODE_RGBA;
  opt.use_threads = 0;
  // The demuxer is opened just to learn the canvas size. WebPAnimDecoderNew allocates whole-canvas
  // buffers, so both limits have to be checked before it is called.
  WebPDemuxer* demux = WebPDemux(&wd);
  if (!demux) return fail("invalid WebP data");
  uint32_t cw = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), ch = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  WebPDemuxDelete(demux);
  if (!checkPictureSize(cw, ch)) return fail("image is too large");
  if (Status st = checkFillable(cw, ch, data.size(), kWebpPixelsPerByte, "WebP data"); !st)
    return std::unexpected(st.error());
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opt);
  if (!dec) return fail("invalid WebP data");
  uint8_t* buf = nullptr;
  int ts = 0;
  WebPAnimInfo info;
  // GetNext yields the first frame already composed on the full canvas, even if the stored frame
  // covers only part of it. The later frames are not decoded.
  if (!WebPAnimDecoderGetInfo(dec, &info) || !WebPAnimDecoderGetNext(dec, &buf, &ts)) {
    WebPAnimDecoderDelete(dec);
    return fail("invalid WebP data");
  }
  picture p(int(info.canvas_width), int(info.canvas_height));
  // The decoder owns buf and frees it on deletion, so the pixels must be copied out before
  // WebPAnimDecoderDelete.
  std::memcpy(p.pix.data(), buf, p.pix.size());
  WebPAnimDecoderDelete(dec);
  return p;
}

Result<std::string> encodeWEBP(const picture& p) {
  if (p.w < 1 || p.h < 1 || p.w > WEBP_MAX_DIMENSION || p.h > WEBP_MAX_DIMENSION)
    return fail("image size not supported by WebP");
  WebPConfig config;
  if (!WebPConfigInit(&config)) return fail("webp: bad library version");
  config.lossless = 1;
  config.exact = 1;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return fail("webp: bad library version");
  // With use_argb set, the import keeps the pixels as ARGB. Otherwise they would be converted to
  // YUV with reduced chroma, and colour would be lost before the lossless coder starts.
  pic.use_argb = 1;
  pic.width = p.w;
  pic.height = p.h;
  WebPMemoryWriter mem;
  WebPMemoryWriterInit(&mem);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &mem;
  // The import allocates the picture's own pixel buffer, hence the out of memory message. From
  // here on both the picture and the writer need releasing on every path.
  if (!WebPPictureImportRGBA(&pic, p.pix.data(), p.w * 4)) {
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&mem);
    return fail("webp: out of memory");
  }
  int ok = WebPEncode(&config, &pic);
  // WebPEncode returns only success or failure and leaves the reason in the picture, so it is
  // taken before the picture is freed.
  int code = pic.error_code;
  WebPPictureFree(&pic);
  if (!ok) {
    WebPMemoryWriterClear(&mem);
    return fail(errorf("webp: encoding failed (error %d)", code).text());
  }
  std::string out(reinterpret_cast<const char*>(mem.mem), mem.size);
  WebPMemoryWriterClear(&mem);
  return out;
}

// All frames must have the size of the first, since the encoder is created for one canvas. The
// delays count hundredths of a second, and a loop count of 0 means endless in WebP.
Result<std::string> encodeWEBPFrames(const std::vector<picture>& frames, const std::vector<int>& delay, int loops) {
  if (frames.empty()) return fail("cannot encode an empty picture as WebP");
  const int w = frames[0].w, h = frames[0].h;
  if (w < 1 || h < 1 || w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION) return fail("image size not supported by WebP");
  WebPAnimEncoderOptions ao;
  if (!WebPAnimEncoderOptionsInit(&ao)) return fail("webp: bad library version");
  ao.anim_params.loop_count = loops;
  WebPConfig config;
  if (!WebPConfigInit(&config)) return fail("webp: bad library version");
  config.lossless = 1;
  config.exact = 1;
  std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder*)> enc(WebPAnimEncoderNew(w, h, &ao), WebPAnimEncoderDelete);
  if (!enc) return fail("webp: out of memory");
  int ms = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const picture& p = frames[i];
    if (p.w != w || p.h != h) return fail("webp: the frames differ in size");
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return fail("webp: bad library version");
    pic.use_argb = 1;
    pic.width = w;
    pic.height = h;
    if (!WebPPictureImportRGBA(&pic, p.pix.data(), w * 4)) {
      WebPPictureFree(&pic);
      return fail("webp: out of memory");
    }
    // The encoder takes the start time of a frame, not its duration; a frame lasts until the next
    // start. Delays of 5 and 20 give starts at 0 and 50 ms and an end at 250 ms.
    const int ok = WebPAnimEncoderAdd(enc.get(), &pic, ms, &config);
    WebPPictureFree(&pic);
    if (!ok) return fail(sfmt("webp: encoding failed (%s)", WebPAnimEncoderGetError(enc.get())));
    // A frame with no entry in the delay list gets 10 hundredths, which is 100 ms.
    ms += 10 * (i < delay.size() ? delay[i] : 10);
  }
  // The null frame marks the end, and its time fixes how long the last frame is shown. Without it
  // libwebp would have to estimate that duration.
  if (!WebPAnimEncoderAdd(enc.get(), nullptr, ms, nullptr))
    return fail(sfmt("webp: encoding failed (%s)", WebPAnimEncoderGetError(enc.get())));
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(enc.get(), &data)) return fail(sfmt("webp: encoding failed (%s)", WebPAnimEncoderGetError(enc.get())));
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  return out;
}

// Hands over one full canvas at a time, so the caller decides what to keep. A still picture counts
// as one frame, and an error from the callback ends the decoding and is returned.
Status decodeWEBPFrames(std::string_view data, const std::function<Status(picture)>& frame) {
  auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  WebPBitstreamFeatures feat;
  if (WebPGetFeatures(bytes, data.size(), &feat) != VP8_STATUS_OK) return fail("invalid WebP data");
  if (!feat.has_animation) {
    auto p = decodeStill(bytes, data.size());
    if (!p) return std::unexpected(p.error());
    return frame(std::move(*p));
  }
  WebPData wd{bytes, data.size()};
  WebPDemuxer* demux = WebPDemux(&wd);
  if (!demux) return fail("invalid WebP data");
  const uint32_t cw = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), ch = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  const uint32_t count = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
  WebPDemuxDelete(demux);
  if (!checkPictureSize(cw, ch)) return fail("image is too large");
  // Every composed frame is a whole canvas: together they are bounded as a GIF's frames are.
  const int64_t need = int64_t(cw) * ch * std::max<uint32_t>(count, 1);
  if (need > kMaxPicturePixels)
    return fail(sfmt("%d composed frames of %d by %d make %d pixels, more than the limit of %d", count, cw, ch, need,
                     kMaxPicturePixels));
  // The total is passed as a single row of need pixels, so the file size has to justify all the
  // frames together and not just one canvas.
  if (Status st = checkFillable(need, 1, data.size(), kWebpPixelsPerByte, "WebP data"); !st)
    return std::unexpected(st.error());
  WebPAnimDecoderOptions opt;
  WebPAnimDecoderOptionsInit(&opt);
  opt.color_mode = MODE_RGBA;
  opt.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&wd, &opt), WebPAnimDecoderDelete);
  WebPAnimInfo info;
  // The limits were checked on the demuxer's canvas, and the copy below is sized by it, so a
  // decoder that reports another size is refused.
  if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != cw || info.canvas_height != ch)
    return fail("invalid WebP data");
  while (WebPAnimDecoderHasMoreFrames(dec.get())) {
    uint8_t* buf = nullptr;
    int ts = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &buf, &ts)) return fail("invalid WebP data");
    picture p = picture::unset(int(cw), int(ch));
    // The decoder reuses buf for the next frame, so each picture needs its own copy. If a later
    // frame fails, the earlier ones have already been passed on.
    std::memcpy(p.pix.data(), buf, p.pix.size());
    if (Status st = frame(std::move(p)); !st) return st;
  }
  return {};
}

}  // namespace mq
