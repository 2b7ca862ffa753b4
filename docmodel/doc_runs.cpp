/*
 * Joins a reader and a writer into one conversion function: the input path is read into a
 * document, the document is turned into bytes, and these go to the output path. The first step
 * that fails ends the run with its error, before the output is written.
 */
#include "docmodel/doc_runs.h"

#include "docmodel/images.h"
#include "docmodel/markdown.h"
#include "docmodel/text.h"
#include "docmodel/writers.h"

namespace mq {

convRun dxRunWriter(dxSource source, dxWriter writer) {
  return [source = std::move(source), writer = std::move(writer)](convCtx&, const std::string& in,
                                                                   const std::string& out) -> Status {
    auto doc = source(in);
    if (!doc) return fail(doc.error());
    if (doc->Blocks.empty()) return fail(errNothingToConvert());
    auto bytes = writer(*doc, dxDocTitle(*doc, dxBaseName(in)));
    if (!bytes) return fail(bytes.error());
    return dxWriteFile(out, *bytes);
  };
}

// Unlike dxRunWriter, this does not refuse a document without blocks.
convRun dxMarkdownRun(dxSource source) {
  return [source = std::move(source)](convCtx&, const std::string& in, const std::string& out) -> Status {
    auto doc = source(in);
    if (!doc) return fail(doc.error());
    // The page's title never reaches the Markdown: its body alone is converted, once the
    // document is gone.
    std::string title = dxDocTitle(*doc, dxBaseName(in));
    // The notes follow the blocks in the same HTML, numbered from 1 to the size of Notes.
    std::string body = dxBodyHTML(doc->Blocks, dxDataImgSrc) +
                       dxNotesHTML(doc->Notes, 1, static_cast<int>(doc->Notes.size()), dxDataImgSrc);
    doc = dxDoc();
    auto md = dxBodyMarkdown(body, title);
    if (!md) return fail(md.error());
    return dxWriteFile(out, *md);
  };
}

}  // namespace mq
