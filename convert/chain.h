// The chain search: the cheapest chain of at most three registered converters from one format to
// every format the registry reaches, and the rows the Convert screen shows for them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "convcore/converter.h"

namespace mq {

struct convPlan {
  // Records of the registry (which is filled once at start and never shrinks while searches run).
  std::vector<const converter*> Steps;
  int Cost = 0;
  std::vector<std::string> Engine;  // without "builtin", each once, in the order of first use
};

struct convTarget {
  std::string To;
  std::vector<std::string> Steps;  // the source format, then each step's target
  std::vector<std::string> Engines;
  std::vector<std::string> Missing;
  std::string Label;
  bool Multi = false;
  int Cost = 0;
};

// Fills the set of audio and video formats; runs once at start after the last registration.
void initMediaExts();
bool isMediaExt(std::string_view ext);

bool sensibleStep(std::string_view input, std::string_view source, const converter& r);
std::map<std::string, convPlan> plansFrom(std::string_view source);
std::vector<convTarget> convTargets(std::string_view source);

// The note of a chain. While no step has lost anything it is the last non-empty label, except that
// "lossless" never replaces a note; once a step loses something its note stays, every later loss is
// added to it, and no later "lossless" or "no quality loss" hides it.
std::string chainLabel(const std::vector<const converter*>& steps);

}  // namespace mq
