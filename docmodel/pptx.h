// PowerPoint decks (.pptx): the text of the slides and their notes into the document model.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/xml.h"
#include "docmodel/doc.h"
#include "docmodel/package.h"

namespace mq {

// slide: the number a slide-number field shows (0: the field's own text).
std::vector<dxRun> dxPPTXRuns(const dxNode& p, int slide = 0);
Result<dxDoc> dxReadPPTX(const std::string& path, int64_t budget = kDxPackageBudget);

}  // namespace mq
