// A module for the loader's tests: version 7, one function.
#include "base/module.h"

namespace {

struct table {
  mqModuleHead head;
  int (*answer)(void);
};

int answer() { return 42; }

const table t = {{7, sizeof(table)}, answer};

}  // namespace

MQ_MODULE_EXPORT(t)
