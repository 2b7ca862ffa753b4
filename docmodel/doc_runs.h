// Run functions of the document converters built from a reader and a writer of the model.
#pragma once

#include "convcore/converter.h"
#include "docmodel/doc.h"

namespace mq {

// Reads with the source, refuses a document without blocks ("nothing to convert"), writes the
// writer's bytes titled by the document (else the source's base name).
convRun dxRunWriter(dxSource source, dxWriter writer);
// Reads with the source and writes the document as Markdown (through its page).
convRun dxMarkdownRun(dxSource source);

}  // namespace mq
