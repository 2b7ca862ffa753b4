/*
 * Loads real shared libraries from the lib folder beside the test program and checks which tables
 * the loader hands out and how it words a refusal. The loader keeps its answer for a file name,
 * failures included, as long as the process lives, but compares version and size anew on each
 * call. Tests can therefore share a loaded module and still ask for it on different terms.
 */
#include "base/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/path.h"
#include "modules/archive.h"
#include "modules/gtk.h"
#include "modules/net.h"
#include "modules/ocr.h"
#include "modules/sound.h"
#include "modules/svg.h"

namespace mq {
namespace {

// The head has to stay first, because moduleTable casts the head's address to the whole table. The
// layout must match the one test_module.so exports as version 7.
struct goodTable {
  mqModuleHead head;
  int (*answer)(void);
};

TEST(Module, FolderIsBesideTheProgramsOwn) {
  char buf[4096];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  std::string exeDir = dirName(std::string(buf, size_t(n)));
  EXPECT_EQ(moduleDir(), cleanPath(exeDir + "/lib"));
}

TEST(Module, LoadsOnceFromAnyThread) {
  // Sized before the threads start: each writes only its own slot, so no lock is needed, and the
  // slots are read after the joins.
  std::vector<const goodTable*> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++)
    threads.emplace_back([&, i] {
      auto t = moduleTable<goodTable>("test_module.so", "the test module", 7);
      got[i] = t ? *t : nullptr;
    });
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0]->answer(), 42);
  for (auto* t : got) EXPECT_EQ(t, got[0]);
}

TEST(Module, RefusalsNameTheModuleAndWhy) {
  const std::string dir = moduleDir();
  struct row {
    const char* file;
    uint32_t version;
    uint32_t size;
    std::string error;
  };
  // The loader checks the version before the size, so the second row asks for the right version to
  // reach the size check. The last row is refused for its slashes before anything is opened.
  const row rows[] = {
      {"test_module.so", 8, sizeof(goodTable),
       "the test module could not be loaded: " + dir + "/test_module.so is version 7, this program needs version 8"},
      {"test_module.so", 7, sizeof(goodTable) + 8,
       "the test module could not be loaded: " + dir + "/test_module.so is incomplete"},
      {"test_notmodule.so", 1, sizeof(mqModuleHead),
       "the test module could not be loaded: " + dir + "/test_notmodule.so is not a module of this program"},
      {"../bin/lib/test_module.so", 7, sizeof(goodTable),
       "the test module could not be loaded: \"../bin/lib/test_module.so\" is not a module name"},
  };
  for (const auto& r : rows) {
    auto t = loadModule(r.file, "the test module", r.version, r.size);
    ASSERT_FALSE(t) << r.file;
    EXPECT_EQ(t.error().text(), r.error);
  }
}

TEST(Module, MissingFileGivesTheLoadersReason) {
  auto t = loadModule("test_missing.so", "the test module", 1, sizeof(mqModuleHead));
  ASSERT_FALSE(t);
  const std::string& e = t.error().text();
  EXPECT_TRUE(e.starts_with("the test module could not be loaded: " + moduleDir() + "/test_missing.so")) << e;
  EXPECT_NE(e.find("No such file"), std::string::npos) << e;
  // Asked again, the same answer without a second try.
  auto again = loadModule("test_missing.so", "the test module", 1, sizeof(mqModuleHead));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), e);
}

TEST(Module, EveryProgramModuleLoadsAtItsCallersVersion) {
  // The parameter is generic because the modules' results can point to different table types. The
  // error is read only on failure, as a result holding a value has none.
  auto check = [](const char* name, const auto& t) { EXPECT_TRUE(t) << name << ": " << (t ? "" : t.error().text()); };
  check("ocr", ocrModule());
  check("svg", svgModule());
  check("net", netModule());
  check("archive", archiveModule());
  check("sound", soundModule());
  check("gtk", gtkModule());
}

}  // namespace
}  // namespace mq
