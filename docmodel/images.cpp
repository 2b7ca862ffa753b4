/*
 * Loads pictures from references or raw bytes into shared dxImg objects and gives them out again
 * as data URIs. A reference is a data URI, decoded in memory, or a local file that must pass the
 * path checks; both routes end in dxImageFromBytes. There the leading bytes decide the MIME type,
 * whatever the URI or file name claims, and the header gives the pixel size. A failed load is
 * nullptr, but a picture whose size can't be read is still returned, so users of the size must
 * check it.
 */
#include "docmodel/images.h"

#include <cstdint>

#include "base/base64.h"
#include "base/file.h"
#include "base/path.h"
#include "base/str.h"
#include "docmodel/html_entities.h"

namespace mq {
namespace {

// None of these readers checks bounds; callers first make sure that the bytes exist. The uint8_t
// casts matter where char is signed: 0xFF would otherwise widen to -1 and fill the upper bits.
uint32_t be16(std::string_view d, size_t i) { return (uint8_t(d[i]) << 8) | uint8_t(d[i + 1]); }
uint32_t le16(std::string_view d, size_t i) { return uint8_t(d[i]) | (uint8_t(d[i + 1]) << 8); }
uint32_t be32(std::string_view d, size_t i) { return (be16(d, i) << 16) | be16(d, i + 2); }
uint32_t le32(std::string_view d, size_t i) { return le16(d, i) | (le16(d, i + 2) << 16); }
uint32_t le24(std::string_view d, size_t i) { return le16(d, i) | (uint8_t(d[i + 2]) << 16); }

// Hops from segment to segment, starting after the two-byte start marker, until a frame header
// gives the size.
bool jpegSize(std::string_view d, int& w, int& h) {
  size_t i = 2;
  while (i + 4 <= d.size()) {
    if (uint8_t(d[i]) != 0xFF) return false;
    uint8_t m = d[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // These markers stand alone with no length field, so reading one would jump to a wrong offset.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    size_t len = be16(d, i + 2);
    if (len < 2) return false;
    // C4, C8 and CC lie in the range of the frame headers but carry no picture size.
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (i + 9 > d.size()) return false;
      // Height comes before width here, after the marker, the length and one precision byte.
      h = static_cast<int>(be16(d, i + 5));
      w = static_cast<int>(be16(d, i + 7));
      return w > 0 && h > 0;
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20.
    i += 2 + len;
  }
  return false;
}

bool tiffSize(std::string_view d, int& w, int& h) {
  if (d.size() < 8) return false;
  bool little = d[0] == 'I';
  auto u16 = [&](size_t i) { return little ? le16(d, i) : be16(d, i); };
  auto u32 = [&](size_t i) { return little ? le32(d, i) : be32(d, i); };
  size_t ifd = u32(4);
  if (ifd + 2 > d.size()) return false;
  size_t n = u16(ifd);
  long long ww = 0, hh = 0;
  for (size_t k = 0; k < n; ++k) {
    size_t e = ifd + 2 + 12 * k;
    // A directory cut short ends the scan, but sizes already found still count.
    if (e + 12 > d.size()) break;
    uint32_t tag = u16(e), type = u16(e + 2);
    // A 16-bit value sits in the first half of its four-byte field. Read as 32 bits in a
    // big-endian file, 640 would come out as 41943040. Other types give 0, which is refused below.
    uint32_t v = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
    if (tag == 256) ww = v;
    if (tag == 257) hh = v;
  }
  if (ww <= 0 || hh <= 0 || ww > INT32_MAX || hh > INT32_MAX) return false;
  w = static_cast<int>(ww);
  h = static_cast<int>(hh);
  return true;
}

}  // namespace

std::string sniffPictureMime(std::string_view d) {
  struct Sig {
    std::string_view magic;
    const char* mime;
  };
  // The signatures with zero bytes need explicit lengths, since a plain C string would end at the
  // first zero.
  static const Sig sigs[] = {
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
  };
  for (const Sig& s : sigs)
    if (d.starts_with(s.magic)) return s.mime;
  if (d.size() >= 14 && d.substr(0, 4) == "RIFF" && d.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

bool pictureSize(std::string_view d, int& w, int& h) {
  w = h = 0;
  if (d.starts_with("\x89PNG\r\n\x1A\n") && d.size() >= 24 && d.substr(12, 4) == "IHDR") {
    uint32_t ww = be32(d, 16), hh = be32(d, 20);
    if (ww == 0 || hh == 0 || ww > INT32_MAX || hh > INT32_MAX) return false;
    w = static_cast<int>(ww);
    h = static_cast<int>(hh);
    return true;
  }
  if (d.starts_with("\xFF\xD8")) return jpegSize(d, w, h);
  if ((d.starts_with("GIF87a") || d.starts_with("GIF89a")) && d.size() >= 10) {
    w = static_cast<int>(le16(d, 6));
    h = static_cast<int>(le16(d, 8));
    return w > 0 && h > 0;
  }
  if (d.starts_with("BM") && d.size() >= 26) {
    int32_t ww = static_cast<int32_t>(le32(d, 18)), hh = static_cast<int32_t>(le32(d, 22));
    // A negative height marks rows stored top down, so -480 means 480. INT32_MIN has no positive
    // counterpart; it stays negative and is refused next.
    if (hh < 0 && hh != INT32_MIN) hh = -hh;
    if (ww <= 0 || hh <= 0) return false;
    w = ww;
    h = hh;
    return true;
  }
  if (d.starts_with(std::string_view("II*\0", 4)) || d.starts_with(std::string_view("MM\0*", 4)))
    return tiffSize(d, w, h);
  if (d.size() >= 30 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") {
    std::string_view chunk = d.substr(12, 4);
    if (chunk == "VP8 " && be16(d, 23) == 0x9D01 && uint8_t(d[25]) == 0x2A) {
      // The top two bits of each field are a scaling hint, so only the lower 14 are the size.
      w = static_cast<int>(le16(d, 26) & 0x3FFF);
      h = static_cast<int>(le16(d, 28) & 0x3FFF);
    } else if (chunk == "VP8L" && uint8_t(d[20]) == 0x2F) {
      // Both sizes are packed as 14-bit values less one: 640 by 480 is stored as 639 and 479.
      uint32_t bits = le32(d, 21);
      w = static_cast<int>((bits & 0x3FFF) + 1);
      h = static_cast<int>(((bits >> 14) & 0x3FFF) + 1);
    } else if (chunk == "VP8X") {
      w = static_cast<int>(le24(d, 24) + 1);
      h = static_cast<int>(le24(d, 27) + 1);
    }
    if (w > 0 && h > 0) return true;
    w = h = 0;
  }
  return false;
}

std::shared_ptr<dxImg> dxImageFromBytes(std::string data, std::string alt) {
  // The same bound as pictures read from files, whatever the bytes came from (a data URI, a package).
  if (data.empty() || static_cast<long long>(data.size()) > kMaxPictureBytes) return nullptr;
  std::string_view head(data.data(), std::min<size_t>(data.size(), 512));
  std::string mime = sniffPictureMime(head);
  if (mime.empty()) {
    // SVG has no magic bytes, so its tag must appear within the first 512 bytes.
    if (head.find("<svg") == std::string_view::npos) return nullptr;
    mime = "image/svg+xml";
  }
  auto img = std::make_shared<dxImg>();
  // The result is ignored because a picture without a readable size is still kept. This must run
  // before data is moved away.
  pictureSize(data, img->W, img->H);
  img->Data = std::move(data);
  img->Mime = std::move(mime);
  img->Alt = std::move(alt);
  return img;
}

std::shared_ptr<dxImg> dxLoadImage(std::string_view refIn, std::string_view baseDir, std::string alt) {
  std::string_view ref = trimSpace(refIn);
  if (ref.empty()) return nullptr;
  std::string lower = toLowerAscii(ref);
  if (lower.starts_with("data:")) {
    size_t comma = ref.find(',');
    if (comma == std::string_view::npos) return nullptr;
    // Lowering ASCII case keeps every offset, so the comma found in ref also fits lower. The
    // payload is cut from ref itself, as base64 is case-sensitive.
    std::string_view meta = std::string_view(lower).substr(5, comma - 5);
    std::string_view payload = ref.substr(comma + 1);
    std::string bytes;
    // Refused before decoding (with room for line breaks in the text): a data URI far past the
    // bound is never expanded.
    if (static_cast<long long>(payload.size()) > 2 * kMaxPictureBytes) return nullptr;
    if (meta.find(";base64") != std::string_view::npos) {
      std::string clean;
      for (char c : payload)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
      // If this fails, trailing '=' signs are dropped and decoding is tried once more with the
      // flag off.
      if (!base64Decode(clean, true, bytes)) {
        while (!clean.empty() && clean.back() == '=') clean.pop_back();
        if (!base64Decode(clean, false, bytes)) return nullptr;
      }
    } else {
      auto dec = percentDecode(payload);
      if (!dec) return nullptr;
      bytes = std::move(*dec);
    }
    return dxImageFromBytes(std::move(bytes), std::move(alt));
  }
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("//")) return nullptr;
  std::string path;
  if (lower.starts_with("file:")) {
    // A host other than "localhost" would open a network path: no picture.
    auto p = fileURLToPath(ref);
    if (!p) return nullptr;
    path = std::move(*p);
  } else {
    // The query and fragment go before decoding, so an encoded # stays in the name: a%23b.png?v=2
    // becomes a#b.png. If percent decoding fails, the path is used undecoded.
    std::string_view cut = ref.substr(0, ref.find_first_of("?#"));
    path = htmlUnescape(cut);
    if (auto dec = percentDecode(path)) path = std::move(*dec);
    if (path.empty() || path[0] != '/') {
      if (baseDir.empty()) return nullptr;
      path = joinPath(baseDir, path);
    }
  }
  if (!isRegular(path)) return nullptr;
  // A document's pictures are its folder's: no other file of the user's, through "..", an absolute
  // path, a file URL, a link or a second name (a hard link), is read into what it converts to.
  if (!baseDir.empty() && !isWithin(path, std::string(baseDir))) return nullptr;
  if (hasOtherNames(path)) return nullptr;
  auto size = fileSize(path);
  if (!size || *size > kMaxPictureBytes) return nullptr;
  // The bound is passed again because the file may change after its size was taken.
  auto data = readFile(path, kMaxPictureBytes);
  if (!data) return nullptr;
  return dxImageFromBytes(std::move(*data), std::move(alt));
}

std::string dxDataURI(const dxImg& img) { return "data:" + img.Mime + ";base64," + base64Encode(img.Data); }

std::string dxDataImgSrc(const dxImg& img) {
  // SVG markup gets no width from pictureSize, so it gives an empty source here.
  if (img.Mime.empty() || img.W == 0) return "";
  return dxDataURI(img);
}

// Accepts null, and is narrower than the loader: WebP, BMP, icons and SVG fail even with a known
// size.
bool dxImgOK(const dxImg* img) {
  return img && (img->Mime == "image/png" || img->Mime == "image/jpeg" || img->Mime == "image/gif") && img->W > 0 &&
         img->H > 0;
}

// Matches exact lower-case names; a type without a row, such as image/x-icon, gives an empty
// string.
std::string dxMimeExt(std::string_view mime) {
  struct Row {
    std::string_view mime, ext;
  };
  static constexpr Row table[] = {
      {"image/png", "png"},      {"image/jpeg", "jpg"}, {"image/gif", "gif"},
      {"image/svg+xml", "svg"}, {"image/webp", "webp"}, {"image/bmp", "bmp"},
  };
  for (const Row& r : table)
    if (r.mime == mime) return std::string(r.ext);
  return "";
}

}  // namespace mq
