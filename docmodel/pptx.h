// PowerPoint decks (.pptx): the text of the slides and their notes into the document model.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/xml.h"
#include "docmodel/doc.h"
#include "docmodel/package.h"

namespace mq {

std::vector<dxRun> dxPPTXRuns(const dxNode& p);
Result<dxDoc> dxReadPPTX(const std::string& path, int64_t budget = kDxPackageBudget);

}  // namespace mq
