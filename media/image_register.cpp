#include "media/image_register.h"

namespace mq {

// Rows join here as their readers and writers land.
void registerImageConverters() {}

}  // namespace mq
