/*
 * Runs pulseSources against a PulseAudio server started for the test in a scratch folder, then
 * against a socket path where nothing listens. The list that pactl reports serves as the reference
 * for the descriptions.
 */
#include "platform/pulse.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "platform/testpulse.h"

namespace mq {
namespace {

using testing::pulseClientEnv;
using testing::testPulse;

// When no folder could be made the path is empty, and the destructor then removes nothing.
struct tempDir {
  std::string path = makeTempDir("mq-pulse-").value_or("");
  ~tempDir() {
    if (!path.empty()) (void)removeAll(path);
  }
};

TEST(Pulse, SourcesAreTheMicrophonesDefaultFirst) {
  if (auto why = testPulse::missing(); !why.empty()) GTEST_SKIP() << why;
  tempDir dir;
  // Declared after the folder, so it is destroyed first, while the folder still exists.
  testPulse server;
  ASSERT_EQ(server.start(dir.path, {"module-null-sink sink_name=out", "module-sine-source source_name=a frequency=440",
                                    "module-sine-source source_name=b frequency=660",
                                    "module-sine-source source_name=c frequency=990"}),
            "");
  // Source b is loaded after a, so the expected order b, a, c differs from the load order and
  // shows that the default is moved to the front.
  auto set = server.run({"pactl", "set-default-source", "b"});
  ASSERT_TRUE(set && set->status == 0);
  // What the server itself says about its sources.
  auto r = server.run({"pactl", "-f", "json", "list", "sources"});
  ASSERT_TRUE(r && r->status == 0);
  auto j = jsonDecode(r->out);
  ASSERT_TRUE(j && j->is_array());
  std::map<std::string, std::string> desc;
  for (auto& s : *j) desc[s.value("name", "")] = s.value("description", "");
  // Makes sure the server does list the sink's monitor; otherwise its absence from the names below
  // would prove nothing about the filter.
  ASSERT_TRUE(desc.count("out.monitor"));

  pulseClientEnv env(server.server());
  auto list = pulseSources();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> names, descs;
  for (auto& s : *list) {
    names.push_back(s.name);
    descs.push_back(s.description);
  }
  // The monitor of the playback device is no microphone.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(descs, (std::vector<std::string>{desc["b"], desc["a"], desc["c"]}));
}

TEST(Pulse, NoServerSaysWhy) {
  tempDir dir;
  pulseClientEnv env("unix:" + dir.path + "/none");
  auto list = pulseSources();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "Connection refused");
}

}  // namespace
}  // namespace mq
