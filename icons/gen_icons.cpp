// Draws the type icons, one per row of the file-type table, and writes them as a C++ source file
// holding the icon files (build step; usage: mq_icongen <out.cpp>).
//
// Each picture: a white page with a folded corner, a motif by kind in the upper half, a coloured
// band with the short type name in white capitals, and the program's badge at the lower right.
// Shapes are drawn in unit coordinates and sampled several times per pixel for smooth edges.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/filetypes.h"
#include "media/ico.h"

namespace mq {
namespace {

struct Col {
  float r, g, b, a = 1;
};
Col hex(uint32_t v) { return {((v >> 16) & 255) / 255.f, ((v >> 8) & 255) / 255.f, (v & 255) / 255.f, 1}; }

struct Pt {
  float x, y;
};

struct Shape {
  enum Kind { Poly, Circle, Capsule } kind;
  Col col;
  std::vector<Pt> pts;  // polygon, or the capsule's two ends
  float cx = 0, cy = 0, r = 0;
  float x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;  // bounds

  bool hit(float x, float y) const {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    switch (kind) {
      case Circle: return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
      case Capsule: {
        Pt a = pts[0], b = pts[1];
        float dx = b.x - a.x, dy = b.y - a.y;
        float len2 = dx * dx + dy * dy;
        float t = len2 > 0 ? ((x - a.x) * dx + (y - a.y) * dy) / len2 : 0;
        t = std::fmax(0, std::fmin(1, t));
        float px = a.x + t * dx - x, py = a.y + t * dy - y;
        return px * px + py * py <= r * r;
      }
      case Poly: {
        bool in = false;
        for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
          const Pt& p = pts[i];
          const Pt& q = pts[j];
          if ((p.y > y) != (q.y > y) && x < (q.x - p.x) * (y - p.y) / (q.y - p.y) + p.x) in = !in;
        }
        return in;
      }
    }
    return false;
  }
};

struct Scene {
  std::vector<Shape> shapes;

  void poly(std::vector<Pt> pts, Col c) {
    Shape s{Shape::Poly, c, std::move(pts)};
    for (auto p : s.pts) {
      s.x0 = std::fmin(s.x0, p.x), s.y0 = std::fmin(s.y0, p.y);
      s.x1 = std::fmax(s.x1, p.x), s.y1 = std::fmax(s.y1, p.y);
    }
    shapes.push_back(std::move(s));
  }
  void rect(float x0, float y0, float x1, float y1, Col c) { poly({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, c); }
  void circle(float cx, float cy, float r, Col c) {
    Shape s{Shape::Circle, c, {}};
    s.cx = cx, s.cy = cy, s.r = r;
    s.x0 = cx - r, s.y0 = cy - r, s.x1 = cx + r, s.y1 = cy + r;
    shapes.push_back(std::move(s));
  }
  void line(Pt a, Pt b, float w, Col c) {
    Shape s{Shape::Capsule, c, {a, b}};
    s.r = w / 2;
    s.x0 = std::fmin(a.x, b.x) - s.r, s.y0 = std::fmin(a.y, b.y) - s.r;
    s.x1 = std::fmax(a.x, b.x) + s.r, s.y1 = std::fmax(a.y, b.y) + s.r;
    shapes.push_back(std::move(s));
  }

  picture render(int size) const {
    int ss = size >= 128 ? 3 : 5;  // samples per axis
    int n = size * ss;
    // Premultiplied samples; each shape touches only the samples inside its bounds.
    std::vector<float> buf(size_t(n) * size_t(n) * 4, 0.f);
    for (const auto& s : shapes) {
      int sx0 = std::max(0, int(std::floor(s.x0 * n))), sy0 = std::max(0, int(std::floor(s.y0 * n)));
      int sx1 = std::min(n - 1, int(std::ceil(s.x1 * n))), sy1 = std::min(n - 1, int(std::ceil(s.y1 * n)));
      float k = s.col.a;
      for (int y = sy0; y <= sy1; y++) {
        float uy = (y + 0.5f) / n;
        for (int x = sx0; x <= sx1; x++) {
          if (!s.hit((x + 0.5f) / n, uy)) continue;
          float* p = &buf[(size_t(y) * size_t(n) + size_t(x)) * 4];
          p[0] = s.col.r * k + p[0] * (1 - k);
          p[1] = s.col.g * k + p[1] * (1 - k);
          p[2] = s.col.b * k + p[2] * (1 - k);
          p[3] = k + p[3] * (1 - k);
        }
      }
    }
    picture p(size, size);
    auto to8 = [](float v) { return uint8_t(std::lround(std::fmax(0, std::fmin(1, v)) * 255)); };
    for (int y = 0; y < size; y++) {
      for (int x = 0; x < size; x++) {
        float acc[4] = {0, 0, 0, 0};
        for (int sy = 0; sy < ss; sy++)
          for (int sx = 0; sx < ss; sx++) {
            const float* q = &buf[(size_t(y * ss + sy) * size_t(n) + size_t(x * ss + sx)) * 4];
            for (int c = 0; c < 4; c++) acc[c] += q[c];
          }
        if (acc[3] > 0) p.set(x, y, {to8(acc[0] / acc[3]), to8(acc[1] / acc[3]), to8(acc[2] / acc[3]), to8(acc[3] / float(ss * ss))});
      }
    }
    return p;
  }
};

// A 5 x 7 capital font of our own, one string per row, "#" for a set cell.
const std::map<char, std::vector<std::string_view>>& glyphs() {
  static const std::map<char, std::vector<std::string_view>> g = {
      {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
      {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
      {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
      {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
      {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
      {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
      {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
      {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
      {'I', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"}},
      {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
      {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
      {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
      {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
      {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
      {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
      {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
      {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
      {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
      {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
      {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
      {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
      {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
      {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
      {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
      {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
      {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
      {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
      {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
      {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
      {'3', {"####.", "....#", "....#", ".###.", "....#", "....#", "####."}},
      {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
      {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
      {'6', {".###.", "#....", "#....", "####.", "#...#", "#...#", ".###."}},
      {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
      {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
      {'9', {".###.", "#...#", "#...#", ".####", "....#", "....#", ".###."}},
      {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"}},
  };
  return g;
}

// Text centred in a box, cells as small squares.
void text(Scene& sc, std::string_view s, float bx0, float by0, float bx1, float by1, Col c) {
  float cols = float(s.size() * 6 - 1);
  float cell = std::fmin((bx1 - bx0) / cols, (by1 - by0) / 7);
  float x = (bx0 + bx1) / 2 - cols * cell / 2, y = (by0 + by1) / 2 - 3.5f * cell;
  for (char ch : s) {
    auto it = glyphs().find(ch);
    if (it != glyphs().end()) {
      for (int row = 0; row < 7; row++)
        for (int col = 0; col < 5; col++)
          if (it->second[size_t(row)][size_t(col)] == '#')
            sc.rect(x + col * cell, y + row * cell, x + (col + 1) * cell + 1e-4f, y + (row + 1) * cell + 1e-4f, c);
    }
    x += 6 * cell;
  }
}

struct KindLook {
  std::string_view kind;
  uint32_t band;
};
constexpr KindLook kLooks[] = {
    {"md", 0x2B6CB0},   {"pdf", 0xC53030},  {"docx", 0x2B579A}, {"html", 0xDD6B20}, {"text", 0x4A5568},
    {"image", 0x2F855A}, {"font", 0x6B46C1}, {"audio", 0xB83280}, {"video", 0xB7791F},
};
constexpr uint32_t kCodeBand = 0x2C7A7B;
constexpr uint32_t kMarkdownGroupBand = 0x3182CE;

// Extensions that share one picture, and the name on the band of each group.
struct Group {
  std::vector<std::string_view> exts;
  std::string_view label;
};
const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {{"htm", "html", "xhtml"}, "HTML"},
      {{"jfif", "jpeg", "jpg"}, "JPG"},
      {{"markdown", "mdown", "mkd"}, "MKD"},
  };
  return g;
}

std::string bandName(std::string_view ext) {
  for (const auto& g : groups())
    for (auto e : g.exts)
      if (e == ext) return std::string(g.label);
  std::string s;
  for (char c : ext) s += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  if (s.size() > 5) s.resize(4);
  return s;
}

// The group's first member draws the picture for all of them.
std::string pictureKey(std::string_view ext) {
  for (const auto& g : groups())
    for (auto e : g.exts)
      if (e == ext) return std::string(g.exts.front());
  return std::string(ext);
}

Scene drawType(const FileType& t, int size) {
  std::string ext(t.ext.substr(1));
  Scene sc;
  const Col white = hex(0xFFFFFF), edge = hex(0x8A94A6), fold = hex(0xD5DCE5), ink = hex(0x2D3748);
  float d = std::fmax(1.2f / size, 0.022f);  // outline width
  float x0 = 0.17f, y0 = 0.04f, x1 = 0.83f, y1 = 0.96f, fx = 0.63f, fy = 0.24f;
  sc.poly({{x0, y0}, {fx, y0}, {x1, fy}, {x1, y1}, {x0, y1}}, edge);
  sc.poly({{x0 + d, y0 + d}, {fx - d * 0.42f, y0 + d}, {x1 - d, fy + d * 0.42f}, {x1 - d, y1 - d}, {x0 + d, y1 - d}},
          white);
  sc.poly({{fx, y0}, {fx, fy}, {x1, fy}}, fold);
  sc.line({fx, y0}, {fx, fy}, d, edge);
  sc.line({fx, fy}, {x1, fy}, d, edge);

  uint32_t bandRGB = 0x4A5568;
  for (const auto& l : kLooks)
    if (l.kind == t.kind) bandRGB = l.band;
  if (t.kind == "text" && t.category == "Code") bandRGB = kCodeBand;
  if (pictureKey(ext) == "markdown") bandRGB = kMarkdownGroupBand;
  Col band = hex(bandRGB);

  // The motif, in the upper half.
  if (t.kind == "image") {
    sc.rect(0.27f, 0.13f, 0.60f, 0.45f, hex(0xBEE3F8));
    sc.rect(0.60f, 0.26f, 0.73f, 0.45f, hex(0xBEE3F8));
    sc.circle(0.44f, 0.21f, 0.045f, hex(0xECC94B));
    sc.poly({{0.27f, 0.45f}, {0.40f, 0.28f}, {0.50f, 0.38f}, {0.60f, 0.30f}, {0.73f, 0.45f}}, hex(0x38A169));
  } else if (t.kind == "audio") {
    sc.circle(0.42f, 0.39f, 0.06f, band);
    sc.rect(0.455f, 0.13f, 0.482f, 0.39f, band);
    sc.poly({{0.455f, 0.13f}, {0.62f, 0.20f}, {0.62f, 0.26f}, {0.482f, 0.20f}}, band);
  } else if (t.kind == "video") {
    sc.poly({{0.39f, 0.13f}, {0.39f, 0.44f}, {0.65f, 0.285f}}, band);
  } else if (t.kind == "font") {
    text(sc, "Aa", 0.26f, 0.12f, 0.70f, 0.45f, ink);
  } else if (t.kind == "pdf") {
    // A red curved mark: a thick stroke along a quadratic curve.
    Pt a{0.30f, 0.42f}, c{0.50f, 0.02f}, b{0.70f, 0.42f};
    Pt prev = a;
    for (int i = 1; i <= 24; i++) {
      float u = i / 24.f;
      Pt p{(1 - u) * (1 - u) * a.x + 2 * (1 - u) * u * c.x + u * u * b.x,
           (1 - u) * (1 - u) * a.y + 2 * (1 - u) * u * c.y + u * u * b.y};
      sc.line(prev, p, 0.06f, hex(0xE53E3E));
      prev = p;
    }
  } else {
    const float lens[] = {0.44f, 0.36f, 0.44f, 0.28f};
    for (int i = 0; i < 4; i++) {
      float y = 0.14f + i * 0.08f;
      sc.rect(0.27f, y, 0.27f + lens[i], y + 0.038f, t.kind == "text" && t.category == "Code" && i % 2 ? band : edge);
    }
  }

  // The band with the type name.
  sc.rect(0.07f, 0.50f, 0.93f, 0.72f, band);
  text(sc, bandName(ext), 0.11f, 0.535f, 0.89f, 0.685f, white);

  // The program's badge: a quill on a purple disc.
  sc.circle(0.80f, 0.84f, 0.165f, white);
  sc.circle(0.80f, 0.84f, 0.14f, hex(0x553C9A));
  sc.poly({{0.725f, 0.93f}, {0.75f, 0.86f}, {0.85f, 0.755f}, {0.885f, 0.745f}, {0.875f, 0.78f}, {0.77f, 0.885f}},
          white);
  return sc;
}

void appendLiteral(std::string& out, std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i % 40 == 0) out += i ? "\"\n    \"" : "    \"";
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  if (bytes.empty()) out += "    \"";
  out += "\"";
}

}  // namespace
}  // namespace mq

int main(int argc, char** argv) {
  using namespace mq;
  if (argc != 2) {
    std::fprintf(stderr, "usage: mq_icongen <out.cpp>\n");
    return 2;
  }
  const int sizes[] = {16, 24, 32, 48, 256};
  std::map<std::string, size_t> pictureIndex;  // picture key -> array number
  std::vector<std::pair<std::string, size_t>> names;
  std::string body;
  for (const auto& t : fileTypes()) {
    std::string ext(t.ext.substr(1));
    std::string key = pictureKey(ext);
    if (!pictureIndex.contains(key)) {
      const FileType* owner = typeByExt("." + key);
      std::vector<picture> images;
      for (int s : sizes) images.push_back(drawType(*owner, s).render(s));
      auto ico = encodeICOImages(images);
      if (!ico) {
        std::fprintf(stderr, "mq_icongen: %s: %s\n", ext.c_str(), ico.error().text().c_str());
        return 1;
      }
      size_t n = pictureIndex.size();
      pictureIndex[key] = n;
      body += "const char kIcon" + std::to_string(n) + "[] =\n";
      appendLiteral(body, *ico);
      body += ";\n";
    }
    names.emplace_back(ext, pictureIndex[key]);
  }
  std::string out =
      "// Generated by mq_icongen from the file-type table; do not edit.\n"
      "#include \"icons/type_icons.h\"\n\n#include <cstddef>\n\nnamespace mq {\nnamespace {\n\n";
  out += body;
  out += "\nstruct Named {\n  std::string_view name;\n  const char* data;\n  size_t size;\n};\n";
  out += "const Named kNamed[] = {\n";
  for (const auto& [ext, n] : names)
    out += "    {\"" + ext + "\", kIcon" + std::to_string(n) + ", sizeof kIcon" + std::to_string(n) + " - 1},\n";
  out += "};\n\n}  // namespace\n\n";
  out +=
      "std::string_view typeIconICO(std::string_view name) {\n"
      "  for (const auto& n : kNamed)\n"
      "    if (n.name == name) return {n.data, n.size};\n"
      "  return {};\n}\n\n}  // namespace mq\n";
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "mq_icongen: cannot write %s\n", tmp.c_str());
    return 1;
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "mq_icongen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
