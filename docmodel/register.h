#pragma once

#include "convcore/converter.h"

namespace mq {
// Registration step 2: the document converters. printPDF, the browser's printer, is the run of
// html to pdf, the last row; without it that row is left out.
void registerDocConverters(convRun printPDF = nullptr);
}  // namespace mq
