#include "modules/sound.h"

namespace {

const mqSoundModule table = {
    {MQ_SOUND_MODULE_VERSION, sizeof(mqSoundModule)},
#define MQ_SOUND_FILL(name) &::pa_##name,
    MQ_SOUND_FUNCTIONS(MQ_SOUND_FILL)
#undef MQ_SOUND_FILL
};

}  // namespace

MQ_MODULE_EXPORT(table)
