/*
 * Refuses missing arguments with EINVAL and leaves the rest to atomic_write_file(), with mode 0644
 * and no sync.
 */
#include "common/platform/buf_file.h"

#include "common/platform/atomic_file.h"

#include <cerrno>

extern "C" int buf_to_file(const char* path, const char* text)
{
    if (!path || !path[0] || !text) {
        errno = EINVAL;
        return -1;
    }
    return atomic_write_file(path, text, 0644, false);
}
