#pragma once
namespace mq {
// Registration step 1: the data table and tree conversions.
void registerDataConverters();
}  // namespace mq
