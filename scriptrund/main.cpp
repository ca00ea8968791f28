// scriptrund: keeps the user's MicroPython applications running while
// python_enable is not "0".
#include "launcher.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"

#include <cstdlib>

int main()
{
    if (nvram_invmatch("python_enable", "0")) python_main();
    logmsg(6, "switch off python app");
    std::exit(0);
}
