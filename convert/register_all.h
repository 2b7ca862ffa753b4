// Fills the converter registry and the engine tables at start, in their one fixed order.
#pragma once

namespace mq {

// Runs once (later calls do nothing); call it on the start-up thread before any search.
void registerAllConverters();

// Tests only: runs every step again into a registry the test has cleared, once or not.
void registerAllConvertersForTest();

}  // namespace mq
