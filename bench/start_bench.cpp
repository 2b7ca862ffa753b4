// What a start costs where nothing else is done: a no-op call of the bridge harness (`kxcall kxArgs`,
// as the page or a script calls one bound function) and the program's usage text
// (`marrowquill --help`), each a whole process, timed by hyperfine in interleaved rounds. The goal of
// the no-op call is 50 ms; there is no peer. Options: --runs N (rounds, default 20).
#include <cstdio>
#include <string>
#include <vector>

#include "base/path.h"
#include "bench/peer.h"

int main(int argc, char** argv) {
  using namespace mq::bench;
  const int runs = runsArg(argc, argv, 20);
  const std::string marrowquill = mq::dirName(MQ_KXCALL) + "/marrowquill";
  std::vector<cmd> all = {{.name = "kxcall kxArgs", .argv = {MQ_KXCALL, "kxArgs"}},
                          {.name = "marrowquill --help", .argv = {marrowquill, "--help"}}};
  std::vector<figures> figs(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    figs[i].name = all[i].name;
    checked r = checkedRun(all[i]);
    if (!r.ok) {
      std::printf("%s failed: %s\n", all[i].name.c_str(), r.err.c_str());
      return 1;
    }
  }
  // The order turns every round, so a drifting load falls on both alike.
  for (int round = 0; round < runs; ++round) {
    std::vector<const cmd*> order;
    std::vector<figures*> into;
    for (size_t k = 0; k < all.size(); ++k) {
      size_t i = (k + size_t(round)) % all.size();
      order.push_back(&all[i]);
      into.push_back(&figs[i]);
    }
    if (!hyperfineRound(order, 3, round == 0 ? 3 : 0, into)) return 1;
  }
  std::printf("start of a whole process, no peer (goal of the no-op call: 0.050 s)\n");
  for (figures& f : figs) summarise(f), printFigures(f, false);
  return 0;
}
