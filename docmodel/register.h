#pragma once
namespace mq {
// Registration step 2: the document converters.
void registerDocConverters();
}  // namespace mq
