// Modules: small shared libraries of ours that carry the heavy third-party code (text recognition,
// SVG, downloads, archives), loaded on first use so that starting a program does not pay for
// them. Each one exports a single C function, mqModuleTable, which returns its table of functions;
// the table starts with an mqModuleHead the loader checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/error.h"

extern "C" {
struct mqModuleHead {
  uint32_t version;  // the table's layout; a different one is refused
  uint32_t size;     // sizeof the whole table
};
typedef const mqModuleHead* (*mqModuleTableFn)(void);
}

// In a module: copies a reason into a caller's buffer of len bytes, cut to fit.
inline void mqModuleSay(char* why, size_t len, const char* s) {
  if (!len) return;
  std::strncpy(why, s, len - 1);
  why[len - 1] = 0;
}

// In a module: exports its table, a struct whose first field is the mqModuleHead `head`.
#define MQ_MODULE_EXPORT(table) \
  extern "C" __attribute__((visibility("default"))) const mqModuleHead* mqModuleTable(void) { return &(table).head; }

namespace mq {

// Where modules live: lib in the running program's own folder, so that a program folder replaced
// whole (an update) carries its modules along. Never a search path or the current folder.
std::string moduleDir();

// Loads moduleDir()/file once (later calls, from any thread, get the same answer) and returns its
// table when it has the version and at least the size asked for. what names the module in the
// error: "the text recognition module could not be loaded: <reason>".
Result<const mqModuleHead*> loadModule(const char* file, const char* what, uint32_t version, uint32_t size);

template <class Table>
Result<const Table*> moduleTable(const char* file, const char* what, uint32_t version) {
  auto t = loadModule(file, what, version, sizeof(Table));
  if (!t) return std::unexpected(t.error());
  return reinterpret_cast<const Table*>(*t);
}

}  // namespace mq
