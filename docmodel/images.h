// Pictures in documents: records from bytes, from data URIs and from local files; data URIs back.
// Only the local disk and data URIs are ever read: no address on the network is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"  // data URIs encode and decode with it
#include "docmodel/doc.h"

namespace mq {

inline constexpr long long kMaxPictureBytes = 41943040;  // 40 MiB
// All pictures of one document together, each showing counted.
inline constexpr int64_t kMaxDocPictureBytes = int64_t(1) << 30;  // 1 GiB
inline constexpr const char* kDocPicturesTooLarge = "the pictures of this document come to more than 1 GiB in all";

// None for empty bytes, for more than kMaxPictureBytes and for anything that sniffs as neither a
// picture nor SVG.
std::shared_ptr<dxImg> dxImageFromBytes(std::string data, std::string alt);
// A picture from an img src: data URI, file URL (local host only) or a path against baseDir; with a
// baseDir, only a file that really lies in it or below.
std::shared_ptr<dxImg> dxLoadImage(std::string_view ref, std::string_view baseDir, std::string alt);
std::string dxDataURI(const dxImg& img);
// The src for standalone pages: "" (alternative text instead) without a MIME type or a width.
std::string dxDataImgSrc(const dxImg& img);
// Whether a package writer can embed it: PNG, JPEG or GIF with a known size.
bool dxImgOK(const dxImg* img);
// "png", "jpg", ... for the picture files of packages; "" for other types.
std::string dxMimeExt(std::string_view mime);

// The MIME type of picture bytes by content sniffing ("" when not a picture).
std::string sniffPictureMime(std::string_view head);
// Width and height from the header of a PNG, JPEG, GIF, BMP, TIFF or WebP file; false when unread.
bool pictureSize(std::string_view data, int& w, int& h);

}  // namespace mq
