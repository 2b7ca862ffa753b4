#pragma once
namespace mq {
// Registration step 4: the picture converters.
void registerImageConverters();
}  // namespace mq
