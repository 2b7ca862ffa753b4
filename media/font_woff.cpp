/*
 * Turns an sfntFont into WOFF bytes and back, with a separate zlib stream for each compressed
 * table. Writing first builds one record per table, which settles every offset and the total size,
 * and then fills a single buffer with header, directory and data. Reading checks the claimed sizes
 * first, inflates the tables that were compressed, and gives their bytes to the font through hold,
 * so that the table views refer to memory the font keeps.
 */
#include <zlib.h>

#include <cstring>

#include "base/format.h"
#include "media/byteorder.h"
#include "media/font.h"

namespace mq {

namespace {

struct ent {
  std::string tag;
  uint32_t off = 0, comp = 0, orig = 0, sum = 0;
  std::string packed{};   // the compressed bytes, when they are what is stored
  std::string_view data{};  // the bytes to store
};

// Inflates one zlib stream into a buffer that grows with the output and never holds more than limit
// bytes. headerBad tells a stream refused at its header from one that failed later.
Result<std::string> inflateAtMost(std::string_view in, size_t limit, bool& headerBad) {
  headerBad = false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail("could not start the zlib decompressor");
  std::string out;
  // Starts at four times the input but at least 64 KiB, and never above limit: 1000 input bytes
  // under a large limit start with 65536.
  size_t cap = std::min<size_t>(limit, std::max<size_t>(size_t(in.size()) * 4, 64 << 10));
  out.resize(cap);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (true) {
    // A full buffer doubles until it reaches limit. Stopping there leaves rc at a non-error value,
    // so the caller gets limit bytes back and must judge the length itself.
    if (z.total_out == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    // Worked out anew each round, because resize may have moved the buffer.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = uInt(std::min<size_t>(out.size() - z.total_out, 1u << 30));
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // No progress with no input left means the stream was cut short. Without this the loop would
    // go round forever, as Z_BUF_ERROR alone does not end it.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      rc = Z_DATA_ERROR;
      z.msg = const_cast<char*>("unexpected end of compressed data");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  std::string msg = z.msg ? z.msg : rc == Z_NEED_DICT ? "a preset dictionary is needed" : "";
  bool atHeader = rc == Z_NEED_DICT || msg == "incorrect header check" || msg == "unknown compression method" ||
                  msg == "invalid window size";
  size_t n = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) {
    if (msg.empty()) msg = sfmt("zlib error %d", rc);
    headerBad = atHeader;
    return fail(msg);
  }
  out.resize(n);
  return out;
}

}  // namespace

Result<std::string> sfntToWoff(const sfntFont& f) {
  uint32_t n = uint32_t(f.Tables.size());
  // Header plus 20 bytes an entry here, against 12 plus 16 in an sfnt: three tables give 104 and
  // 60.
  uint64_t dataOff = 44 + 20 * uint64_t(n), sfntSize = 12 + 16 * uint64_t(n);
  std::vector<ent> ents;
  ents.reserve(n);
  for (const sfntTable& t : f.Tables) {
    ent e{.tag = t.Tag};
    // The head checksum is taken with bytes 8 to 11 as zero, since that field depends on the
    // checksum of the whole font. Only the copy is changed.
    if (t.Tag == "head" && t.Data.size() >= 12) {
      std::string copy(t.Data);
      std::memset(copy.data() + 8, 0, 4);
      e.sum = tableChecksum(copy);
    } else {
      e.sum = tableChecksum(t.Data);
    }
    uLongf len = compressBound(uLong(t.Data.size()));
    e.packed.resize(len);
    if (compress2(reinterpret_cast<Bytef*>(e.packed.data()), &len, reinterpret_cast<const Bytef*>(t.Data.data()),
                  uLong(t.Data.size()), 9) != Z_OK)
      return fail("could not compress a font table");
    e.orig = uint32_t(t.Data.size());
    // The compressed form is kept only when strictly smaller, because the reader takes comp < orig
    // as the sign of compression.
    if (len < t.Data.size()) {
      e.packed.resize(len);
      e.data = e.packed;
    } else {
      e.packed.clear();
      e.data = t.Data;
    }
    e.comp = uint32_t(e.data.size());
    e.off = uint32_t(dataOff);
    // Offsets advance by padded sizes while comp stays exact: 5 stored bytes move the next table
    // by 8.
    dataOff += pad4(e.comp);
    sfntSize += pad4(e.orig);
    ents.push_back(std::move(e));
  }
  // The zero fill supplies the padding and the header fields that are not set below.
  std::string out(dataOff, '\0');
  fontVer v = fontVersion(f);
  std::memcpy(out.data(), "wOFF", 4);
  setBE32(out, 4, f.Flavor);
  setBE32(out, 8, uint32_t(dataOff));
  setBE16(out, 12, uint16_t(n));
  setBE32(out, 16, uint32_t(sfntSize));
  setBE16(out, 20, v.major);
  setBE16(out, 22, v.minor);
  for (uint32_t i = 0; i < n; ++i) {
    const ent& e = ents[i];
    size_t r = 44 + 20 * size_t(i);
    for (size_t k = 0; k < 4; ++k) out[r + k] = k < e.tag.size() ? e.tag[k] : ' ';
    setBE32(out, r + 4, e.off);
    setBE32(out, r + 8, e.comp);
    setBE32(out, r + 12, e.orig);
    setBE32(out, r + 16, e.sum);
    if (!e.data.empty()) std::memcpy(out.data() + e.off, e.data.data(), e.data.size());
  }
  return out;
}

Result<sfntFont> woffToSfnt(std::string bytes) {
  if (bytes.size() < 44 || std::string_view(bytes.data(), 4) != "wOFF") return fail("not a WOFF file");
  uint32_t n = be16(bytes, 12);
  if (bytes.size() < 44 + 20 * uint64_t(n)) return fail("WOFF table directory is truncated");
  sfntFont f;
  f.Flavor = be32(bytes, 4);
  std::string_view all = f.hold(std::move(bytes));
  // The cap comes first: nothing is inflated for a font that claims too much in all.
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += be32(all, 44 + 20 * size_t(i) + 12);
  if (total > kMaxFontBytes) return fail(fontTooLarge());
  uint64_t size = all.size();
  for (uint32_t i = 0; i < n; ++i) {
    size_t r = 44 + 20 * size_t(i);
    std::string tag(all.substr(r, 4));
    uint64_t off = be32(all, r + 4), comp = be32(all, r + 8), orig = be32(all, r + 12);
    // Testing comp first keeps size - comp from wrapping. With size 100, off 90 and comp 20, 90 >
    // 80 refuses the table.
    if (comp > size || off > size - comp || orig > kMaxTableBytes || orig < comp)
      return fail(errorf("WOFF table %q is damaged", tag));
    std::string_view stored = all.substr(off, comp);
    if (comp < orig) {
      bool headerBad = false;
      // One byte beyond orig is allowed so that an overlong stream fails the length check below
      // instead of passing as cut off at orig.
      auto d = inflateAtMost(stored, orig + 1, headerBad);
      if (!d) {
        if (headerBad) return fail(d.error());
        return fail(errorf("WOFF table %q: %v", tag, d.error()));
      }
      if (d->size() != orig) return fail(errorf("WOFF table %q has the wrong length after decompression", tag));
      f.Tables.push_back({std::move(tag), f.hold(std::move(*d))});
    } else {
      // Here comp equals orig, so the table is a view straight into the held file.
      f.Tables.push_back({std::move(tag), stored});
    }
  }
  sortTables(f.Tables);
  return f;
}

}  // namespace mq
