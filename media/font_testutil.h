// Small fonts and containers for the font tests, made by hand or by fontTools, and the fontTools runs
// that read outputs back.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "base/proc.h"
#include "base/str.h"
#include "media/byteorder.h"
#include "media/font.h"

namespace mq::fonttest {

template <class T>
std::string errOf(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().text();
}

// Debian's python3 when it has fontTools with brotli; "" otherwise.
inline const std::string& fontToolsPython() {
  static std::string py = [] {
    auto r = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", "import fontTools.ttLib, brotli"}});
    return r && r->status == 0 ? std::string("/usr/bin/python3") : std::string();
  }();
  return py;
}

// Runs a fontTools check; it prints "ok" or what differs.
inline std::string runPy(const char* script, std::vector<std::string> args) {
  std::vector<std::string> argv = {fontToolsPython(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(ProcSpec{.argv = argv, .timeout = std::chrono::milliseconds(300000)});
  if (!r) return r.error().text();
  return std::string(trimSpace(r->out)) + (r->status == 0 ? "" : "\nexit " + std::to_string(r->status) + ": " + r->errTail);
}

// A small font of each outline kind, built by fontTools, with the WOFF and WOFF2 files fontTools
// makes of it (its WOFF2 of the TrueType font carries the compact glyph form).
inline const char* const kBuildFonts = R"(
import sys
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
out = sys.argv[1]
order = ['.notdef', 'A', 'B']
metrics = {'.notdef': (500, 50), 'A': (600, 100), 'B': (550, 50)}
def draw(pen, g):
    w = metrics[g][0]
    if g == 'A':
        pen.moveTo((100, 0)); pen.lineTo((300, 600)); pen.lineTo((500, 0))
    else:
        pen.moveTo((50, 0)); pen.lineTo((50, 700)); pen.lineTo((w - 50, 700)); pen.lineTo((w - 50, 0))
    pen.closePath()
for kind, plain in (('cff', 'otf'), ('tt', 'ttf')):
    fb = FontBuilder(1000, isTTF=(kind == 'tt'))
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x41: 'A', 0x42: 'B'})
    if kind == 'tt':
        glyphs = {}
        for g in order:
            pen = TTGlyphPen(None); draw(pen, g); glyphs[g] = pen.glyph()
        fb.setupGlyf(glyphs)
    else:
        cs = {}
        for g in order:
            pen = T2CharStringPen(metrics[g][0], None); draw(pen, g); cs[g] = pen.getCharString()
        fb.setupCFF('MqTest-Regular', {'FullName': 'Mq Test'}, cs, {})
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({'familyName': 'Mq Test', 'styleName': 'Regular'})
    fb.setupOS2(sTypoAscender=800, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.save('%s/%s.%s' % (out, kind, plain))
    for flavor in ('woff', 'woff2'):
        f = TTFont('%s/%s.%s' % (out, kind, plain))
        f.flavor = flavor
        f.save('%s/%s.%s' % (out, kind, flavor))
)";

// What fontTools reads of a file: the outlines' kind, the container and the glyphs as drawn, as
// "CFF woff2 [...]".
inline const char* const kOutlines = R"(
import sys
from fontTools.ttLib import TTFont
from fontTools.pens.recordingPen import RecordingPen
f = TTFont(sys.argv[1])
kind = {'OTTO': 'CFF', '\x00\x01\x00\x00': 'TrueType'}.get(f.sfntVersion, '?')
kind += '' if ('CFF ' in f) == (kind == 'CFF') else '(with other outlines)'
gs = f.getGlyphSet()
drawn = []
for g in f.getGlyphOrder():
    p = RecordingPen(); gs[g].draw(p); drawn.append((g, gs[g].width, p.value))
print(kind, f.flavor, repr(drawn))
)";

// The glyphs as drawn, of what kOutlines printed.
inline std::string drawing(const std::string& read) {
  size_t at = read.find('[');
  return at == std::string::npos ? read : read.substr(at);
}

// A font of these tables, in this order, owning their bytes.
inline sfntFont fontOf(const std::vector<std::pair<std::string, std::string>>& tables, uint32_t flavor = kFlavorTrueType) {
  sfntFont f;
  f.Flavor = flavor;
  for (auto& [tag, data] : tables) f.Tables.push_back({tag, f.hold(data)});
  return f;
}

inline void put16(std::string& s, uint16_t v) { putBE16(s, v); }

// A plain sfnt file with these records (tag, offset, length) and the bytes after the directory.
struct rec {
  std::string tag;
  uint32_t off, len;
};
inline std::string rawSfnt(const std::vector<rec>& recs, const std::string& body, uint32_t flavor = kFlavorTrueType) {
  std::string s;
  putBE32(s, flavor);
  put16(s, uint16_t(recs.size()));
  s.append(6, '\0');
  for (const rec& r : recs) {
    s += r.tag;
    putBE32(s, 0);
    putBE32(s, r.off);
    putBE32(s, r.len);
  }
  return s + body;
}

inline std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// A WOFF2 file of numTables entries in dir (already encoded) and the compressed stream.
inline std::string rawWoff2(uint16_t numTables, const std::string& dir, const std::string& packed,
                            uint32_t flavor = kFlavorTrueType) {
  std::string s = "wOF2";
  putBE32(s, flavor);
  putBE32(s, 0);
  put16(s, numTables);
  put16(s, 0);
  putBE32(s, 0);
  putBE32(s, uint32_t(packed.size()));
  s.append(24, '\0');
  return s + dir + packed;
}

struct wrec {
  std::string tag;
  uint32_t off, comp, orig;
};
// A WOFF file with these entries and the bytes after the directory.
inline std::string rawWoff(const std::vector<wrec>& recs, const std::string& body) {
  std::string s = "wOFF";
  putBE32(s, kFlavorTrueType);
  putBE32(s, 0);
  put16(s, uint16_t(recs.size()));
  s.append(30, '\0');
  for (const wrec& r : recs) {
    s += r.tag;
    putBE32(s, r.off);
    putBE32(s, r.comp);
    putBE32(s, r.orig);
    putBE32(s, 0);
  }
  return s + body;
}

// A zlib stream of mib MiB of zeros.
inline std::string zlibZeros(int mib) {
  std::string bomb, zeros(1 << 20, '\0'), out(1 << 20, '\0');
  z_stream zs{};
  deflateInit(&zs, 9);
  for (int i = 0; i < mib; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = uInt(zeros.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = uInt(out.size());
      deflate(&zs, i == mib - 1 ? Z_FINISH : Z_NO_FLUSH);
      bomb.append(out.data(), out.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return bomb;
}

// The compact glyf form, stream by stream.
struct compact {
  uint16_t numGlyphs = 1, indexFormat = 1, options = 0;
  std::string counts, points, flags, glyphs, comps, boxes, instrs, overlap;
  std::vector<int> boxed;  // glyphs whose bounding box is stored
  std::string build() const {
    std::string bitmap(4 * ((numGlyphs + 31) / 32), '\0');
    for (int k : boxed) bitmap[k / 8] = char(bitmap[k / 8] | (0x80 >> (k % 8)));
    const std::string box = bitmap + boxes;
    std::string s;
    put16(s, 0);
    put16(s, options);
    put16(s, numGlyphs);
    put16(s, indexFormat);
    for (const std::string* p : {&counts, &points, &flags, &glyphs, &comps, &box, &instrs}) putBE32(s, uint32_t(p->size()));
    return s + counts + points + flags + glyphs + comps + box + instrs + overlap;
  }
};

}  // namespace mq::fonttest
