/*
 * Fills a constant table with the addresses of the archive_ functions and exports it.
 */
#include "modules/archive.h"

namespace {

const mqArchiveModule table = {
    {MQ_ARCHIVE_MODULE_VERSION, sizeof(mqArchiveModule)},
#define MQ_ARCHIVE_FILL(name) &::archive_##name,
    MQ_ARCHIVE_FUNCTIONS(MQ_ARCHIVE_FILL)
#undef MQ_ARCHIVE_FILL
};

}  // namespace

MQ_MODULE_EXPORT(table)
