// Start-up: the command line, the start-up boxes, the start and shut-down sequences.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace mq {

struct CmdLine {
  std::vector<std::string> paths;  // as typed, in order
  bool newWindow = false;
  bool showTypes = false;
  bool reg = false;
  bool unreg = false;
  bool help = false;   // examination stopped at the help switch
  bool quiet = false;
  std::string snip;    // "" when no snip was asked for
};

// Examines the arguments (without the program itself) in order; stops at the help switch.
CmdLine parseCommandLine(const std::vector<std::string>& args);
// "Marrowquill <version>" and the usage body.
const std::string& usageText();
// The absolute form of each argument that exists, in order; duplicates stay.
std::vector<std::string> absExisting(const std::vector<std::string>& paths);
// The absolute forms of the arguments that name nothing on the disk (an unknown switch such as -foo
// is left out): the window that would have opened them says "not found: …".
std::vector<std::string> absMissing(const std::vector<std::string>& paths);

void setQuiet(bool q);
// FATAL log line, an error box unless quiet (its text on the terminal's standard error too, when
// started from one), exit status 1.
[[noreturn]] void fatal(const Error& err);
// An information box unless quiet; its text also goes to standard output when that is a terminal.
// With `columns`, the box sets the text below its first line in a font of one width.
void info(const std::string& text, bool columns = false);

// The program's tables and the converter registrations, in their fixed order; once, before main's steps.
void initTables();
// Crash reporting: a PANIC line with a stack for fatal signals and escaping exceptions; and SIGTERM, SIGINT and SIGHUP removing our live temporaries before the end.
void installCrashHandlers();
// Removes what a killed run of ours left in the temporary folder (work folders nobody holds) and in
// every folder the journal of temporaries names for runs that are over.
void sweepLeftovers();

int runMain(int argc, char** argv);

}  // namespace mq
