/*
 * Loads a kernel module by running the insmod command through _eval.
 */
#include "common/platform/kmod.h"

#include "common/platform/rc.h"

extern "C" int insmod(const char* module)
{
    if (module == nullptr || *module == '\0') return -1;
    const char* argv[] = {"insmod", module, nullptr};
    return _eval(argv);
}
