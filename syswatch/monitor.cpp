// Folders are read through the 64-bit directory interface: 32-bit readdir
// fails on the large offsets some file systems give.
#define _FILE_OFFSET_BITS 64
#include "monitor.h"

#include "mon_tables.h"
#include "upgrade.h"

#include "common/platform/log.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/platform/procfs.h"
#include "common/platform/rc.h"
#include "common/platform/sleep.h"
#include "common/platform/wan.h"
#include "common/platform/watchdog.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned kCustomRecheckSeconds = 5;
constexpr unsigned kTrySeconds = 10;
constexpr unsigned long kMemFreeMinKb = 500;

bool exists(const char* abs)
{
    struct stat st;
    return ::stat(router_path(abs).c_str(), &st) == 0;
}

// Takes up to seven arguments; the eighth slot of the zeroed array stays null and ends the list
// for _eval. Further arguments would be dropped.
void run(std::initializer_list<const char*> args)
{
    const char* argv[8] = {};
    size_t i = 0;
    for (const char* a : args)
        if (i < 7) argv[i++] = a;
    _eval(argv);
}

// The web server also runs from the package folder.
bool httpd_elsewhere(const char* text)
{
    if (std::strcmp(text, "httpd -p") == 0) return search_process("/tmp/pc/install/httpd/usr/sbin/httpd -p", 1);
    if (std::strcmp(text, "httpd -S") == 0) return search_process("/tmp/pc/install/httpd/usr/sbin/httpd -S", 1);
    return false;
}

}  // namespace

bool search_process(const char* text, int minimum)
{
    int count = count_processes(text);
    if (count > 0)
        std::printf("Find %s which count is %d\n", text, count);
    else
        std::printf("Can't find %s\n", text);
    std::fflush(stdout);
    return count >= minimum;
}

// The whole name is scanned for control characters first, then leading blanks and at most one sign
// are skipped. " 12" and "-zz" pass; "a b" fails because a blank counts only at the front, and "-"
// because nothing follows the sign.
bool custom_program_name(const char* name)
{
    for (const char* p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
    while (*name == ' ') ++name;
    if (*name == '+' || *name == '-') ++name;
    if (!*name) return false;
    for (; *name; ++name) {
        char c = *name;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

void check_custom_programs()
{
    const std::string dir = router_path("/etc/bin");
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        if (!custom_program_name(e->d_name)) continue;
        const std::string text = std::string("/etc/bin/") + e->d_name;
        if (search_process(text.c_str(), 1)) continue;
        // A second look after the wait spares a program that was missing only for a moment, for
        // example while it restarts itself.
        router_sleep(kCustomRecheckSeconds);
        if (search_process(text.c_str(), 1)) continue;
        logmsg(4, "Maybe [%s] re-exec cus", e->d_name);
        killall(e->d_name, SIGKILL);
        // Started directly, by its path: no shell ever reads the name.
        const std::string path = dir + "/" + e->d_name;
        run({path.c_str()});
    }
    ::closedir(d);
}

// One failed look is enough here, unlike in check_mon_oths. The process text is also the service
// name, and SIGKILL between stop and start ends whatever outlived the stop.
void check_mons()
{
    for (const mon_rule& r : mons) {
        if (!mon_applies(r)) continue;
        if (r.needs_wan && !check_wan_link()) {
            std::printf("process is wan, but wan is not up\n");
            std::fflush(stdout);
            continue;
        }
        if (search_process(r.process, r.minimum)) continue;
        logmsg(4, "Maybe [%s] re-exec it", r.process);
        run({"stopservice", r.process});
        killall(r.process, SIGKILL);
        run({"startservice_f", r.process});
    }
}

// Restarts a row only when all its tries fail: with two tries, one look at once and one 10 s
// later. Settings and WAN state are read again on each try, so a service switched off during the
// wait is left alone. "healthy" therefore also covers rows that need no check now.
void check_mon_oths()
{
    for (const mon_oth_rule& r : mon_oths) {
        bool healthy = false;
        for (int t = 0; t < r.tries && !healthy; ++t) {
            if (t > 0) router_sleep(kTrySeconds);
            if (!mon_oth_applies(r)) {
                healthy = true;
            } else if (r.needs_wan && !check_wan_link()) {
                logmsg(7, "process is wan, but wan is not up\n");
                healthy = true;
            } else if (search_process(r.process, r.minimum) || httpd_elsewhere(r.process)) {
                healthy = true;
            }
        }
        if (healthy || r.tries <= 0) continue;
        logmsg(4, "Maybe [%s] re-exec oths", r.service);
        run({"stopservice", r.service});
        // Passes the bare program name along with the full text: "/usr/sbin/flow" gives "flow",
        // while "gnssd" has no slash and is used whole.
        const char* slash = std::strrchr(r.process, '/');
        stop_process_string(slash ? slash + 1 : r.process, r.process);
        run({"startservice_f", r.service});
    }
}

void check_memory()
{
    unsigned long kb = proc_memfree_kb();
    // Zero means that no figure was read. Without this test it would fall below the 500 KB limit
    // and cause a reboot.
    if (kb == 0) {
        logmsg(4, "Not deal \"Memory Full\"");
        return;
    }
    if (kb < kMemFreeMinKb) {
        char reason[64];
        std::snprintf(reason, sizeof reason, "Reboot: Memory Full %lu KB", kb);
        reboot_request(reason);
    }
}

// The configuration file tells that IPsec is in use. If even one of the three pluto files is
// missing, the whole setup is stopped and started again.
void check_ipsec()
{
    if (!exists("/tmp/ipsec.conf")) return;
    if (exists("/var/run/pluto/pluto.pid") && exists("/var/run/pluto/pluto.ctl") &&
        exists("/var/run/pluto/ipsec_setup.pid"))
        return;
    run({"ipsec", "setup", "stop"});
    run({"insmod", "ipsec.ko"});
    run({"ipsec", "setup", "start"});
}

int do_mon()
{
    log_open("SYSCHK");
    checkupgrade();
    check_custom_programs();
    check_mons();
    check_mon_oths();
    check_memory();
    check_ipsec();
    // The kick comes last, so a pass that hangs in an earlier check never reaches it. The results
    // of the checks are not used: it also follows a flash or a reboot request.
    usr_wdg();
    return 1;
}
