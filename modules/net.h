/* The download module: the libcurl functions this program uses, as a table loaded on first use.
   Its types and constants come from libcurl's header; nothing here links against it. */
#pragma once

#include <curl/curl.h>

#include "base/module.h"

#define MQ_NET_MODULE_VERSION 1

#define MQ_NET_FUNCTIONS(X)                                                                           \
  X(global_init) X(easy_init) X(easy_setopt) X(easy_perform) X(easy_getinfo) X(easy_cleanup) \
  X(easy_strerror) X(slist_append) X(slist_free_all)

extern "C" {
/* Each field is libcurl's curl_<name>; easy_setopt and easy_getinfo take their third argument
   unchecked, so it must have the type the option names (long, a pointer, curl_off_t). */
struct mqNetModule {
  mqModuleHead head;
#define MQ_NET_FIELD(name) decltype(&::curl_##name) name;
  MQ_NET_FUNCTIONS(MQ_NET_FIELD)
#undef MQ_NET_FIELD
};
}

namespace mq {
inline Result<const mqNetModule*> netModule() {
  static const Result<const mqNetModule*> t =
      moduleTable<mqNetModule>("net.so", "the download module", MQ_NET_MODULE_VERSION);
  return t;
}
}  // namespace mq
