#include "modules/net.h"

namespace {

const mqNetModule table = {
    {MQ_NET_MODULE_VERSION, sizeof(mqNetModule)},
#define MQ_NET_FILL(name) &::curl_##name,
    MQ_NET_FUNCTIONS(MQ_NET_FILL)
#undef MQ_NET_FILL
};

}  // namespace

MQ_MODULE_EXPORT(table)
