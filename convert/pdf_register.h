// Registration step 12, the last: the PDF family and the "pdfjs" engine.
#pragma once

namespace mq {
void registerPDFConverters();
}  // namespace mq
