// The rc action queue.
#include <string>

#include "common/platform/paths.h"
#include "common/platform/rc.h"

int addAction(const char* action)
{
    if (!action || !*action) return -1;
    std::string a(action);
    for (char c : a)
        if (c == '\n' || c == '\r') return -1;  // one action, one line
    router_record_command("addAction " + a);
    return router_append_file(router_path("/tmp/.rc_actions"), a + "\n");
}
