// Folder search and Markdown rendering against their peer tools, both sides whole processes: kxSearch
// over a generated tree of 20,000 files against ripgrep, kxRender of a 5 MB document and of 12.5 MB
// of one plain line against the cmark-gfm command line. Ours is the bound function called through the bridge harness, as the
// page calls it (bench/peer.h). --before names another build's bridge harness: its replies must be
// byte for byte ours, and it is timed in the same rounds; it must also give ours for a table of
// searches over a tree of awkward files (case, Unicode, binary bytes, long lines, many matches,
// folders the search leaves out).
// Usage: documents_bench [--runs N] [--before PATH/kxcall]
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "bench/peer.h"

namespace mq {
namespace {

struct Fixture {
  std::string dir;
  std::string tree;
  std::string mdPath;
  std::string md;

  Fixture() {
    dir = bench::tempName("documents");
    (void)mkdirAll(dir);
    tree = dir + "/tree";
    // 200 folders of 100 files, about 2 KB each; 250 of them hold the word once, so the search
    // stays under its hit limit and both tools read every file.
    std::string filler;
    for (int i = 0; i < 30; i++) filler += "Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(i) + ".\n";
    int n = 0;
    for (int d = 0; d < 200; d++) {
      std::string sub = tree + "/part" + std::to_string(d) + "/notes";
      (void)mkdirAll(sub);
      for (int f = 0; f < 100; f++, n++) {
        std::string body = filler;
        if (n % 80 == 0) body += "Here is the NeedleWord we look for.\n";
        (void)writeFile(sub + "/file" + std::to_string(f) + (f % 2 ? ".md" : ".txt"), body);
      }
    }
    std::string chunk =
        "# Heading number {n}\n\nSome *emphasis*, **strong**, `code`, a [link](other.md#part) and an image "
        "![pic](img/a b.png). A bare https://example.com/page address and ~~gone~~ text.[^1]\n\n"
        "- [x] done item\n- [ ] open item\n  - nested with <span class=\"x\">raw html</span>\n\n"
        "| a | b | c |\n|---|:-:|--:|\n| 1 | 2 | 3 |\n| four | five | six |\n\n"
        "```js\nconst x = 1 < 2 && 3 > 2;\n```\n\n> quoted paragraph with more words to render here.\n\n"
        "[^1]: The note.\n\n";
    for (int i = 0; md.size() < 5u * 1000 * 1000; i++) {
      std::string c = chunk;
      c.replace(c.find("{n}"), 3, std::to_string(i));
      md += c;
    }
    mdPath = dir + "/doc.md";
    (void)writeFile(mdPath, md);
  }
  ~Fixture() { (void)removeAll(dir); }
};

// The peers of a row, with the other build's harness first when one is given, once it was seen to
// give the very replies ours gives for the calls (a faster build must not be a different one).
std::vector<bench::cmd> withBefore(const std::string& before, const std::string& calls, std::vector<bench::cmd> peers,
                                   bool& ok) {
  if (before.empty()) return peers;
  auto reply = [&](const std::string& harness) -> std::optional<std::string> {
    auto r = runProcess({.argv = {harness, "--wait", "86400", "-"}, .input = readFile(calls).value_or("")});
    if (!r || r->status != 0) return std::nullopt;
    return r->out;
  };
  auto ours = reply(MQ_KXCALL), theirs = reply(before);
  if (!ours || !theirs || *ours != *theirs) {
    std::printf("  before: its replies differ from ours (or a harness failed) for %s\n", calls.c_str());
    ok = false;
    return peers;
  }
  bench::cmd b = bench::oursCalls(calls);
  b.name = "before";
  b.argv[0] = before;
  peers.insert(peers.begin(), b);
  return peers;
}

// The awkward tree and the searches over it, one call a line.
std::string searchTable(const std::string& dir) {
  std::string t = dir + "/awkward";
  auto put = [&](const std::string& rel, std::string_view bytes) {
    std::string path = t + "/" + rel;
    (void)mkdirAll(path.substr(0, path.rfind('/')));
    (void)writeFile(path, bytes);
  };
  put("Case.md", "NeedleWord\nneedleword\nNEEDLEWORD and needleWORD twice\r\nnothing\n");
  put("unicode.txt", "Straße ÄÖÜ\n\xE2\x84\xAA" "elvin KELVIN\nİstanbul ǅemal\n" + std::string(70, 'a') + "\xE2\x84\xAA" "ey" + std::string(90, 'b') + "\n");
  put("binary.md", std::string("\0\x01\xFF\xFEneedleword\0\n\xC3\x28 needleword \xE2\x82\n", 32));
  put("long.txt", "needleword first\n" + std::string((1 << 20) + 10, 'b') + "\nneedleword after\n");
  put("wide.txt", std::string(100, 'x') + "NeedleWord" + std::string(200, 'y') + "\n");
  std::string many;
  for (int i = 0; i < 400; i++) many += "match line " + std::to_string(i) + "\n";
  put("many.txt", many);
  put("needleword-name.png", "");
  put("big-needleword.log", std::string(3 << 20, 'a') + "\nneedleword\n");
  put(".eslintrc.json", "{\"needleword\": 1}");
  for (const char* skip : {"node_modules", ".git", "build", ".hidden", "dist", "sub/target"}) put(std::string(skip) + "/x.md", "needleword\n");
  put("sub/deeper/y.md", "a needleword here\n");
  (void)symlink((t + "/Case.md").c_str(), (t + "/link.md").c_str());
  std::string calls;
  for (const char* q : {"needleword", "NEEDLE", " ab ", "a", "straße", "ÖÜ", "kelvin", "key", "istanbul", "match", "match line 3",
                        "\xC3\x28", "x.md", "needleword\nneedleword"})
    calls += jsonEncode(Json::array({"kxSearch", t, q})) + "\n";
  std::string path = dir + "/table.jsonl";
  (void)writeFile(path, calls);
  return path;
}

}  // namespace
}  // namespace mq

int main(int argc, char** argv) {
  using namespace mq;
  const int runs = bench::runsArg(argc, argv, 5);
  const std::string before = bench::argAfter(argc, argv, "--before", "");
  bench::privateHome();
  Fixture f;
  bool ok = true;
  if (std::string rg = findOnPath("rg"); !rg.empty()) {
    std::string calls = f.dir + "/search.jsonl";
    (void)writeFile(calls, jsonEncode(Json::array({"kxSearch", f.tree, "needleword"})) + "\n");
    ok &= bench::compare("kxSearch of 20,000 files against ripgrep", bench::oursCalls(calls),
                         withBefore(before, calls, {{.name = "rg", .argv = {rg, "-i", "-F", "-n", "needleword", f.tree}}}, ok),
                         {.runs = runs});
  } else {
    std::printf("rg is not installed: no search comparison\n");
  }
  if (!before.empty()) {
    std::string table = searchTable(f.dir);
    bool same = true;
    (void)withBefore(before, table, {}, same);
    // What the table holds, so that a fixture gone wrong (nothing found) shows.
    size_t calls = 0, names = 0, lines = 0;
    auto r = runProcess({.argv = {MQ_KXCALL, "-"}, .input = readFile(table).value_or("")});
    for (std::string_view rest = r ? std::string_view(r->out) : ""; !rest.empty();) {
      size_t nl = rest.find('\n');
      auto v = jsonDecode(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
      if (!v || !v->contains("hits")) continue;
      calls++, names += (*v)["files"].size(), lines += (*v)["hits"].size();
    }
    std::printf("%zu searches of awkward files (%zu name hits, %zu line hits): the replies of before %s ours\n", calls,
                names, lines, same ? "are" : "are NOT");
    ok &= same;
  }
  if (std::string cm = findOnPath("cmark-gfm"); !cm.empty()) {
    std::string calls = f.dir + "/render.jsonl";
    (void)writeFile(calls, jsonEncode(Json::array({"kxRender", f.md, f.mdPath})) + "\n");
    // The peer gets the same extensions ours renders with, footnotes included.
    ok &= bench::compare("kxRender of 5 MB of Markdown against cmark-gfm", bench::oursCalls(calls),
                         withBefore(before, calls,
                                    {{.name = "cmark-gfm",
                                      .argv = {cm, "--unsafe", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e",
                                               "tasklist", "-e", "footnotes", f.mdPath}}},
                                    ok),
                         {.runs = runs});
    // One plain line of 12.5 MB: the part of ours around the renderer (the bridge's JSON both ways,
    // the link pass) shows here with almost nothing for the renderer itself to do.
    std::string line;
    while (line.size() < 12500000u) line += "plain words in one long line ";
    line.resize(12500000u);
    std::string linePath = f.dir + "/line.md";
    (void)writeFile(linePath, line);
    std::string lineCalls = f.dir + "/line.jsonl";
    (void)writeFile(lineCalls, jsonEncode(Json::array({"kxRender", line, linePath})) + "\n");
    // Two peers: the bare command, and the same extensions ours renders with (like for like; the
    // autolink extension alone costs the peer about as much again on this input).
    ok &= bench::compare("kxRender of 12.5 MB of one plain line against cmark-gfm", bench::oursCalls(lineCalls),
                         withBefore(before, lineCalls,
                                    {{.name = "cmark-gfm", .argv = {cm, "--unsafe", linePath}},
                                     {.name = "cmark-gfm -e all",
                                      .argv = {cm, "--unsafe", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e",
                                               "tasklist", "-e", "footnotes", linePath}}},
                                    ok),
                         {.runs = runs});
  } else {
    std::printf("cmark-gfm is not installed: no rendering comparison\n");
  }
  return ok ? 0 : 1;
}
