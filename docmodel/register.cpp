#include "docmodel/register.h"

#include "base/path.h"
#include "convert/core/converter.h"
#include "docmodel/markdown.h"
#include "docmodel/text.h"
#include "docmodel/walker.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

// Markdown page.
Status mdToHTML(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadText(in);
  if (!text) return fail(text.error());
  auto page = dxMarkdownPage(*text, dirName(in), dxBaseName(in));
  if (!page) return fail(page.error());
  return dxWriteFile(out, *page);
}

// HTML text to Markdown.
Status htmlToMD(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadText(in);
  if (!text) return fail(text.error());
  auto md = dxHTMLToMarkdown(*text);
  if (!md) return fail(md.error());
  return dxWriteFile(out, *md);
}

// Markdown to text.
Status mdToText(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadText(in);
  if (!text) return fail(text.error());
  std::string dir = dirName(in);
  auto html = dxMarkdownHTML(*text, dir);
  if (!html) return fail(html.error());
  return dxWriteFile(out, dxDocText(dxParseHTML(*html, dir)));
}

// Text copied: line ends made LF, exactly one final line feed, nothing escaped.
Status textToMD(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadText(in);
  if (!text) return fail(text.error());
  std::string t = dxNormNL(*text);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  t += "\n";
  return dxWriteFile(out, t);
}

// HTML to text.
Status htmlToText(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadText(in);
  if (!text) return fail(text.error());
  return dxWriteFile(out, dxDocText(dxParseHTML(*text, dirName(in))));
}

// Text to page.
Status textToHTML(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadText(in);
  if (!text) return fail(text.error());
  return dxWriteFile(out, dxDocHTML(dxTextDoc(*text), dxBaseName(in)));
}

struct Row {
  const char* from;
  const char* to;
  int cost;
  const char* label;
  convRun run;
};

}  // namespace

// The document converters whose readers and writers exist, in their fixed order. The rows for
// DOCX, RTF, ODT, EPUB, PPTX, PDF text and the printed PDF join here, in place, as those land.
void registerDocConverters() {
  const Row rows[] = {
      {"md", "html", 1, "lossless", mdToHTML},
      {"html", "md", 3, "formatting simplified", htmlToMD},
      {"md", "txt", 4, "text only", mdToText},
      {"txt", "md", 1, "lossless", textToMD},
      {"html", "txt", 5, "text only", htmlToText},
      {"txt", "html", 2, "lossless", textToHTML},
  };
  for (const Row& r : rows) {
    converter c;
    c.From = {r.from};
    c.To = r.to;
    c.Cost = r.cost;
    c.Label = r.label;
    c.Run = r.run;
    registerConverter(std::move(c));
  }
}

}  // namespace mq
