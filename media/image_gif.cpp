// GIF through giflib, read record by record so that a hostile file cannot make us hold more than
// the pixel bound, and written frame by frame.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "media/image_codecs.h"

namespace mq {

namespace {

// Read cursor over the caller's bytes; pos never passes data.size().
struct gifIn {
  std::string_view data;
  size_t pos = 0;
};

// Gives giflib at most what is left, and a short count at the end makes it report a read error.
// Raising a negative n to 0 first keeps it from becoming a huge size_t.
int readFn(GifFileType* g, GifByteType* buf, int n) {
  auto* in = static_cast<gifIn*>(g->UserData);
  size_t k = std::min(size_t(std::max(n, 0)), in->data.size() - in->pos);
  std::memcpy(buf, in->data.data() + in->pos, k);
  in->pos += k;
  return int(k);
}

int writeFn(GifFileType* g, const GifByteType* buf, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(buf), size_t(n));
  return n;
}

// Brings giflib's messages into the style of the others: "gif: " and a lower-case first letter,
// where adding 32 turns 'I' into 'i'. GifErrorString returns null for a code it does not know.
std::string gifError(int code) {
  if (code == D_GIF_ERR_READ_FAILED || code == D_GIF_ERR_EOF_TOO_SOON) return "gif: unexpected end of data";
  const char* s = GifErrorString(code);
  std::string m = s ? s : "unknown error";
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = char(m[0] + 32);
  return "gif: " + m;
}

// Closes the decoder on every return from decodeGIF. The result holds copies only, so nothing in
// it points into giflib's memory.
struct gifCloser {
  GifFileType* g;
  ~gifCloser() {
    int e;
    if (g) DGifCloseFile(g, &e);
  }
};

// Every colour starts opaque; the transparent entry is set later, frame by frame.
std::vector<rgbaColor> paletteOf(const ColorMapObject* m) {
  std::vector<rgbaColor> p;
  if (!m) return p;
  for (int i = 0; i < m->ColorCount; ++i) p.push_back({m->Colors[i].Red, m->Colors[i].Green, m->Colors[i].Blue, 255});
  return p;
}

}  // namespace

// Collects the frames as palette indexes with their delays and disposals, without painting them;
// composeGIF does that. Once a frame is complete, a failure to read the next record ends the loop
// normally, but an error inside an extension or image fails the whole decode.
Result<gifAnim> decodeGIF(std::string_view data) {
  gifIn in{data};
  int err = 0;
  GifFileType* g = DGifOpen(&in, readFn, &err);
  if (!g) return fail(gifError(err));
  gifCloser closer{g};
  gifAnim a;
  a.width = g->SWidth;
  a.height = g->SHeight;
  a.fileBytes = data.size();
  // A zero width or height is let through as 1, because composeGIF then takes the size from the
  // first frame.
  if (!checkPictureSize(std::max(a.width, 1), std::max(a.height, 1)))
    return fail(sfmt("gif: the %d by %d screen passes the limit of %d pixels", a.width, a.height, kMaxPicturePixels));
  std::vector<rgbaColor> global = paletteOf(g->SColorMap);
  // A graphic control block comes before the image it describes, so its values wait here until
  // that image is read.
  int delay = 0, disposal = 0, transparent = -1;
  int64_t stored = 0;
  std::vector<uint8_t> line;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) {
      // A file cut after its last complete frame still shows every frame it holds.
      if (!a.frames.empty()) break;
      return fail(gifError(g->Error));
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      // ext[0] is the length of the sub-block and its data starts at ext[1]; ext is null when
      // there is none.
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return fail(gifError(g->Error));
      bool netscape = false;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          delay = gcb.DelayTime;
          disposal = gcb.DisposalMode;
          transparent = gcb.TransparentColor;
        }
      } else if (code == APPLICATION_EXT_FUNC_CODE && ext && ext[0] == 11 &&
                 (std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(ext + 1, "ANIMEXTS1.0", 11) == 0)) {
        // The loop count sits in a later sub-block, so only the match is remembered here.
        netscape = true;
      }
      // The remaining sub-blocks have to be read to their end, even unused ones, or the next
      // record would start in the middle of this one.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return fail(gifError(g->Error));
        // After the id 1 comes a 16-bit count, low byte first: 0x2C, 0x01 is 300.
        if (netscape && ext && ext[0] >= 3 && ext[1] == 1) a.loopCount = ext[2] | ext[3] << 8;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return fail(gifError(g->Error));
    gifFrame f;
    f.x = g->Image.Left, f.y = g->Image.Top, f.w = g->Image.Width, f.h = g->Image.Height;
    if (f.w < 1 || f.h < 1) return fail("gif: frame has no pixels");
    // Added up before the index buffer is allocated, so many frames together cannot hold more than
    // the limit either.
    stored += int64_t(f.w) * f.h;
    if (stored > kMaxPicturePixels) return fail(sfmt("gif: the frames hold more than the limit of %d pixels", kMaxPicturePixels));
    // A copy of the global table, so that marking a transparent entry below changes this frame
    // alone.
    f.palette = g->Image.ColorMap ? paletteOf(g->Image.ColorMap) : global;
    if (f.palette.empty()) return fail("gif: no color table");
    if (transparent >= 0 && size_t(transparent) < f.palette.size()) f.palette[transparent] = {0, 0, 0, 0};
    f.index.resize(size_t(f.w) * f.h);
    if (g->Image.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 10 they are 0 and 8, then 4, then 2
      // and 6, then 1, 3, 5, 7 and 9.
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < f.h; y += step[pass])
          if (DGifGetLine(g, &f.index[size_t(y) * f.w], f.w) == GIF_ERROR) return fail(gifError(g->Error));
    } else {
      for (int y = 0; y < f.h; ++y)
        if (DGifGetLine(g, &f.index[size_t(y) * f.w], f.w) == GIF_ERROR) return fail(gifError(g->Error));
    }
    a.frames.push_back(std::move(f));
    // The three vectors grow together: entry i of each belongs to frame i.
    a.delay.push_back(delay);
    a.disposal.push_back(disposal);
    // Cleared so that a frame without its own control block does not inherit the last one's
    // values.
    delay = 0, disposal = 0, transparent = -1;
    // giflib keeps a copy of every image descriptor; it is not needed here.
    if (g->ImageCount > 0 && g->SavedImages) {
      SavedImage& s = g->SavedImages[g->ImageCount - 1];
      if (s.ImageDesc.ColorMap) {
        GifFreeMapObject(s.ImageDesc.ColorMap);
        // Closing the decoder frees the saved images too, so a pointer left here would be freed
        // twice.
        s.ImageDesc.ColorMap = nullptr;
      }
    }
  }
  return a;
}

// Writes each frame whole at the top left corner. The first one sets the screen size and the
// global colour table.
Result<std::string> encodeGIFFrames(const std::vector<gifOutFrame>& frames, int loopCount) {
  if (frames.empty()) return fail("gif: no frames to write");
  // The format's sizes are 16-bit: a larger one would wrap into another picture.
  for (const auto& f : frames)
    if (f.pic.w > 65535 || f.pic.h > 65535) return fail("image too large for GIF");
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, writeFn, &err);
  if (!g) return fail(gifError(err));
  // GIF colour tables hold a power of two entries, at least 2: five colours make a table of 8 with
  // the last three black.
  auto makeMap = [](const std::vector<rgbaColor>& pal) {
    int n = 2;
    while (n < int(pal.size())) n <<= 1;
    std::vector<GifColorType> c(n, GifColorType{0, 0, 0});
    for (size_t i = 0; i < pal.size(); ++i) c[i] = {pal[i].r, pal[i].g, pal[i].b};
    return GifMakeMapObject(n, c.data());
  };
  // The code is passed by value, so g->Error is read before closing releases g.
  auto bail = [&](int code) -> Result<std::string> {
    int e;
    EGifCloseFile(g, &e);
    return fail(gifError(code));
  };
  // Extensions belong to GIF89a, and the version goes out with the header, so it must be set
  // before the screen descriptor is written.
  EGifSetGifVersion(g, true);
  const palettedPicture& first = frames[0].pic;
  ColorMapObject* global = makeMap(first.palette);
  if (!global) return bail(E_GIF_ERR_NOT_ENOUGH_MEM);
  int rc = EGifPutScreenDesc(g, first.w, first.h, 8, 0, global);
  // giflib made its own copy of the map, so ours is freed whether or not the call succeeded.
  GifFreeMapObject(global);
  if (rc == GIF_ERROR) return bail(g->Error);
  // A negative loopCount leaves the loop extension out; 0 is written and means repeat without end.
  if (frames.size() > 1 && loopCount >= 0) {
    const GifByteType loop[3] = {1, GifByteType(loopCount & 0xFF), GifByteType((loopCount >> 8) & 0xFF)};
    if (EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(g, 11, "NETSCAPE2.0") == GIF_ERROR || EGifPutExtensionBlock(g, 3, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(g) == GIF_ERROR)
      return bail(g->Error);
  }
  for (const auto& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = f.disposal;
    gcb.UserInputFlag = false;
    gcb.DelayTime = f.delay;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    // A GIF frame can name one transparent index, and the first entry with alpha 0 is taken.
    for (size_t i = 0; i < f.pic.palette.size(); ++i)
      if (f.pic.palette[i].a == 0) {
        gcb.TransparentColor = int(i);
        break;
      }
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    // Must come directly before the image it applies to.
    if (EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(n), ext) == GIF_ERROR) return bail(g->Error);
    ColorMapObject* local = nullptr;
    // A frame gets its own table only if its palette differs from the first one's, which saves up
    // to 768 bytes a frame.
    if (&f != &frames[0] && f.pic.palette != first.palette) {
      local = makeMap(f.pic.palette);
      if (!local) return bail(E_GIF_ERR_NOT_ENOUGH_MEM);
    }
    rc = EGifPutImageDesc(g, 0, 0, f.pic.w, f.pic.h, false, local);
    if (local) GifFreeMapObject(local);
    if (rc == GIF_ERROR) return bail(g->Error);
    // Rows go out from top to bottom, matching the false interlace flag above. The cast is there
    // because giflib takes a non-const pointer.
    for (int y = 0; y < f.pic.h; ++y)
      if (EGifPutLine(g, const_cast<GifPixelType*>(&f.pic.index[size_t(y) * f.pic.w]), f.pic.w) == GIF_ERROR)
        return bail(g->Error);
  }
  // Closing writes the trailer byte, so out is complete only once this has succeeded.
  if (EGifCloseFile(g, &err) == GIF_ERROR) return fail(gifError(err));
  return out;
}

}  // namespace mq
