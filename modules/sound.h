/* The sound server module: the libpulse functions this program uses, as a table loaded on first use.
   Its types and constants come from libpulse's headers; nothing here links against it. */
#pragma once

#include <pulse/pulseaudio.h>

#include "base/module.h"

#define MQ_SOUND_MODULE_VERSION 1

#define MQ_SOUND_FUNCTIONS(X) \
  X(context_connect) X(context_disconnect) X(context_errno) X(context_get_server_info) \
  X(context_get_sink_info_by_name) X(context_get_source_info_list) X(context_get_state) X(context_new) \
  X(context_unref) X(mainloop_dispatch) X(mainloop_free) X(mainloop_get_api) X(mainloop_iterate) \
  X(mainloop_new) X(mainloop_poll) X(mainloop_prepare) X(operation_cancel) X(operation_get_state) \
  X(operation_unref) X(sample_spec_valid) X(stream_connect_record) X(stream_cork) X(stream_disconnect) \
  X(stream_drop) X(stream_get_state) X(stream_new) X(stream_peek) X(stream_readable_size) \
  X(stream_unref) X(strerror) X(usec_to_bytes)

extern "C" {
/* Each field is libpulse's pa_<name>. */
struct mqSoundModule {
  mqModuleHead head;
#define MQ_SOUND_FIELD(name) decltype(&::pa_##name) name;
  MQ_SOUND_FUNCTIONS(MQ_SOUND_FIELD)
#undef MQ_SOUND_FIELD
};
}

namespace mq {
inline Result<const mqSoundModule*> soundModule() {
  static const Result<const mqSoundModule*> t =
      moduleTable<mqSoundModule>("sound.so", "the sound server module", MQ_SOUND_MODULE_VERSION);
  return t;
}
}  // namespace mq
