#include "docmodel/register.h"

namespace mq {

// Rows join here as their readers and writers land.
void registerDocConverters() {}

}  // namespace mq
