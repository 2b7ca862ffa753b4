#include "app/startup.h"

int main(int argc, char** argv) { return mq::runMain(argc, argv); }
