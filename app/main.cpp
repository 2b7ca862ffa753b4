#include <unistd.h>

#include <cstdio>

#include "app/startup.h"

// Threads may still be at work when runMain is done (a conversion that did not stop in time, an
// update's download, the children's launcher): the process ends here, without running the
// destructors of the statics they use under them.
int main(int argc, char** argv) {
  int status = mq::runMain(argc, argv);
  std::fflush(nullptr);
  _exit(status);
}
