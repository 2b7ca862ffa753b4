#include "dataconv/register.h"

namespace mq {

// Rows join here as their readers and writers land.
void registerDataConverters() {}

}  // namespace mq
