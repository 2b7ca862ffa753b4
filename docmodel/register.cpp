/*
 * Builds the table of document conversions and hands it to the converter registry, one converter
 * for each row that has a run. A run takes a context, an input path and an output path; it returns
 * at the first failed read or conversion and writes the output as its last step, so such a failure
 * never reaches the write. Small factories turn readers, writers and target names into runs of
 * this one shape. Row order is part of the behaviour, because it settles ties in the chain search.
 */
#include "docmodel/register.h"

#include "base/path.h"
#include "convcore/converter.h"
#include "docmodel/doc_runs.h"
#include "docmodel/docx.h"
#include "docmodel/markdown.h"
#include "docmodel/epub.h"
#include "docmodel/html_charset.h"
#include "docmodel/odt.h"
#include "docmodel/pdftext.h"
#include "docmodel/pptx.h"
#include "docmodel/rtf.h"
#include "docmodel/text.h"
#include "docmodel/walker.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

// The package readers at their full budget.
Result<dxDoc> odtSource(const std::string& path) { return dxReadODT(path); }
Result<dxDoc> pptxSource(const std::string& path) { return dxReadPPTX(path); }

// Markdown page.
Status mdToHTML(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadText(in);
  if (!text) return fail(text.error());
  // The input's folder goes along as the base for relative links, and the base name as the title
  // to fall back on: plain.md without a heading gets the title "plain".
  auto page = dxMarkdownPage(*text, dirName(in), dxBaseName(in));
  if (!page) return fail(page.error());
  return dxWriteFile(out, *page);
}

// Markdown to a package, a piece at a time where the text allows.
convRun mdPackage(Result<std::string> (*write)(std::string_view, std::string_view, std::string_view)) {
  return [write](convCtx&, const std::string& in, const std::string& out) -> Status {
    auto text = dxReadText(in);
    if (!text) return fail(text.error());
    // The writer receives views, so the text must stay alive until this call returns. After that
    // the package bytes stand on their own, and the source is replaced by an empty string so that
    // both are not held while the file is written.
    auto bytes = write(*text, dirName(in), dxBaseName(in));
    if (!bytes) return fail(bytes.error());
    *text = std::string();
    return dxWriteFile(out, *bytes);
  };
}

// HTML text to Markdown.
Status htmlToMD(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadHTML(in);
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
  auto html = dxMarkdownHTML(*text, dir, false);
  if (!html) return fail(html.error());
  // The text is taken from the parsed HTML, the same last step as in htmlToText, so lists and
  // quotes come out in one style from both sources.
  return dxWriteFile(out, dxDocText(dxParseHTML(*html, dir)));
}

// Text copied: line ends made LF, exactly one final line feed, nothing escaped.
Status textToMD(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadText(in);
  if (!text) return fail(text.error());
  // Line ends are normalized first because the loop below strips LF alone, and a CR would stop it.
  // For "a\r\n\r\n" the text becomes "a\n\n", then "a", then "a\n"; empty input ends up as a
  // single line feed.
  std::string t = dxNormNL(*text);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  t += "\n";
  return dxWriteFile(out, t);
}

// HTML to text.
Status htmlToText(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadHTML(in);
  if (!text) return fail(text.error());
  return dxWriteFile(out, dxDocText(dxParseHTML(*text, dirName(in))));
}

// Text to page.
Status textToHTML(convCtx&, const std::string& in, const std::string& out) {
  auto text = dxReadText(in);
  if (!text) return fail(text.error());
  return dxWriteFile(out, dxTextHTML(*text, dxBaseName(in)));
}

// A reader's document as a page, titled by the document or the file's base name.
convRun readerToPage(dxSource read) {
  // The reader is moved into the closure, so the run owns it and can be called after the row table
  // is gone.
  return [read = std::move(read)](convCtx&, const std::string& in, const std::string& out) -> Status {
    auto doc = read(in);
    if (!doc) return fail(doc.error());
    return dxWriteFile(out, dxDocHTML(*doc, dxBaseName(in)));
  };
}

// A reader's document as plain text.
convRun readerToText(dxSource read) {
  return [read = std::move(read)](convCtx&, const std::string& in, const std::string& out) -> Status {
    auto doc = read(in);
    if (!doc) return fail(doc.error());
    return dxWriteFile(out, dxDocText(*doc));
  };
}

// PDF text as plain text, Markdown or a page.
convRun pdfRun(std::string_view target) {
  // The target name is copied into a string because the run outlives this call, and a captured
  // view would depend on the caller's storage.
  return [target = std::string(target)](convCtx& ctx, const std::string& in, const std::string& out) -> Status {
    auto pages = dxReadPDF(in, ctx.Ctx);
    if (!pages) return fail(pages.error());
    if (target == "txt") return dxWriteFile(out, dxPDFText(*pages));
    if (target == "md") return dxWriteFile(out, dxPDFMarkdown(*pages));
    // A target other than txt or md ends here, as a page.
    return dxWriteFile(out, dxPDFHTML(*pages, dxBaseName(in)));
  };
}

// A deck's text: an empty deck another kind became on its way here is told by its own kind.
convRun deckRun(convRun run) {
  return [run = std::move(run)](convCtx& ctx, const std::string& in, const std::string& out) -> Status {
    Status st = run(ctx, in, out);
    // The message is compared word for word, so a change to the reader's wording has to be made
    // here as well. With Source deck.ppt and a .pptx intermediate the error ends in ".ppt"; with
    // an empty Source, or one that is itself a .pptx, the run's own error passes through
    // unchanged.
    if (!st && st.error().text() == "no slides found in this .pptx" && !ctx.Source.empty() &&
        fileExt(ctx.Source) != "pptx")
      return fail("no slides found in this ." + fileExt(ctx.Source));
    return st;
  };
}

// The book's fragment as a page (titled by the book, else the file), as text, or as Markdown.
convRun epubRun(std::string_view target) {
  return [target = std::string(target)](convCtx&, const std::string& in, const std::string& out) -> Status {
    auto book = dxReadEPUBHTML(in);
    if (!book) return fail(book.error());
    if (target == "html") return dxWriteFile(out, dxPageHTML(book->title.empty() ? dxBaseName(in) : book->title, book->html));
    // The base folder is empty here, unlike in htmlToText, so the place where the book lies plays
    // no part in parsing its fragment.
    if (target == "txt") return dxWriteFile(out, dxDocText(dxParseHTML(book->html, "")));
    auto md = dxHTMLToMarkdown(book->html);
    if (!md) return fail(md.error());
    return dxWriteFile(out, *md);
  };
}

// What the readers of word-processor files leave out, said beside each of their targets.
constexpr const char* kDocxSimplified = "formatting simplified (headers, footers and comments left out)";
constexpr const char* kDocxText = "text only (headers, footers and comments left out)";
constexpr const char* kDeckText = "text only (comments left out)";

// One table entry before it is copied into a converter. An engine left empty is reported as
// "builtin" by the registry, as the order test shows.
struct Row {
  const char* from;
  const char* to;
  int cost;
  const char* label;
  convRun run;
  const char* engine = "";
};

}  // namespace

// The document converters in their fixed order (it breaks ties in the chain search).
void registerDocConverters(convRun printPDF) {
  // Moving a row changes more than the listing: RegisteredInOrder compares the whole sequence, and
  // MissingSourceFails picks html to md by its index 1.
  const Row rows[] = {
      {"md", "html", 1, "lossless", mdToHTML},
      {"html", "md", 3, "formatting simplified", htmlToMD},
      {"md", "txt", 4, "text only", mdToText},
      {"txt", "md", 1, "lossless", textToMD},
      {"html", "txt", 5, "text only", htmlToText},
      {"txt", "html", 2, "lossless", textToHTML},
      {"docx", "html", 3, kDocxSimplified, readerToPage(dxReadDocx)},
      {"docx", "txt", 5, kDocxText, readerToText(dxReadDocx)},
      {"html", "docx", 3, "formatting simplified", dxRunWriter(dxHTMLSource, dxWriteDocx)},
      {"md", "docx", 3, "formatting simplified", mdPackage(dxMarkdownDocx)},
      {"txt", "docx", 3, "lossless", dxRunWriter(dxTXTSource, dxWriteDocx)},
      {"rtf", "html", 4, "formatting simplified", readerToPage(dxRTFSource)},
      {"rtf", "txt", 5, "text only", readerToText(dxRTFSource)},
      {"html", "rtf", 4, "formatting simplified", dxRunWriter(dxHTMLSource, dxWriteRTF)},
      {"txt", "rtf", 4, "lossless", dxRunWriter(dxTXTSource, dxWriteRTF)},
      {"odt", "html", 3, kDocxSimplified, readerToPage(odtSource)},
      {"odt", "txt", 5, kDocxText, readerToText(odtSource)},
      {"html", "odt", 3, "formatting simplified", dxRunWriter(dxHTMLSource, dxWriteODT)},
      {"md", "odt", 3, "formatting simplified", mdPackage(dxMarkdownODT)},
      {"txt", "odt", 3, "lossless", dxRunWriter(dxTXTSource, dxWriteODT)},
      {"epub", "html", 3, "formatting simplified", epubRun("html")},
      {"epub", "txt", 5, "text only", epubRun("txt")},
      {"epub", "md", 4, "formatting simplified", epubRun("md")},
      {"html", "epub", 3, "formatting simplified", dxRunWriter(dxHTMLSource, dxWriteEPUB)},
      {"md", "epub", 3, "formatting simplified", mdPackage(dxMarkdownEPUB)},
      {"txt", "epub", 3, "lossless", dxRunWriter(dxTXTSource, dxWriteEPUB)},
      {"docx", "md", 4, kDocxSimplified, dxMarkdownRun(dxReadDocx)},
      {"odt", "md", 4, kDocxSimplified, dxMarkdownRun(odtSource)},
      {"rtf", "md", 5, "formatting simplified", dxMarkdownRun(dxRTFSource)},
      {"pptx", "txt", 5, kDeckText, deckRun(readerToText(pptxSource))},
      {"pptx", "md", 4, kDeckText, deckRun(dxMarkdownRun(pptxSource))},
      {"pdf", "txt", 5, "text only", pdfRun("txt")},
      {"pdf", "md", 5, "text only", pdfRun("md")},
      {"pdf", "html", 4, "text only", pdfRun("html")},
      {"html", "pdf", 2, "lossless", printPDF, "edge"},
  };
  for (const Row& r : rows) {
    // An empty run marks a conversion that is not available. That is the case for html to pdf when
    // printPDF keeps its null default.
    if (!r.run) continue;
    converter c;
    c.From = {r.from};
    c.To = r.to;
    c.Cost = r.cost;
    c.Label = r.label;
    c.Run = r.run;
    c.Engine = r.engine;
    registerConverter(std::move(c));
  }
}

}  // namespace mq
