// A shared library without a table, for the loader's tests.
extern "C" __attribute__((visibility("default"))) int notATable(void) { return 1; }
