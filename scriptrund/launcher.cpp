// Folders are read through the 64-bit directory interface: 32-bit readdir
// fails on the large offsets some file systems give.
#define _FILE_OFFSET_BITS 64
#include "launcher.h"

#include "common/platform/daemon.h"
#include "common/platform/log.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/platform/sleep.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

const char* const MICROPYPATH_VALUE =
    "/etc/exdisk/python/:/etc/exdisk/python/module/:/etc/exdisk/python/lib/:/etc/exdisk/python/daemon/";

namespace {

constexpr const char* kModuleDir = "/etc/exdisk/python/module/";
constexpr const char* kDaemonDir = "/etc/exdisk/python/daemon/";
constexpr size_t kPathMax = 127;
constexpr unsigned kPassSeconds = 10;

// Interpreters that ended are reaped here; /proc shows a zombie with no
// command line, so an ended script is started again either way.
void reap_ended()
{
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

int serve_directory(scriptrund* sr, const char* fixed_dir)
{
    const std::string dir = router_path(fixed_dir);
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        std::fprintf(stderr, "cannot open %s\n", dir.c_str());
        return 0;
    }
    int started = 0;
    while (struct dirent* e = ::readdir(d)) {
        const std::string path = dir + e->d_name;
        // A cut path would name another file: too long a name is passed over.
        if (path.size() > kPathMax) continue;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (count_processes(path.c_str()) > 0) continue;
        // The path is the interpreter's single argument: no shell reads the name.
        const char* const argv[] = {"micropython", path.c_str(), nullptr};
        if (eval_nowait(argv) < 0) continue;
        logmsg(6, "%s re-exec", e->d_name);
        ++started;
    }
    ::closedir(d);
    sr->first_pass = false;
    return started;
}

}  // namespace

int launcher_pass(scriptrund* sr)
{
    reap_ended();
    int started = 0;
    if (sr->first_pass) started += serve_directory(sr, kModuleDir);
    started += serve_directory(sr, kDaemonDir);
    return started;
}

void python_main()
{
    daemon_start();
    ::setenv("MICROPYPATH", MICROPYPATH_VALUE, 1);
    scriptrund sr;
    for (;;) {
        launcher_pass(&sr);
        router_sleep(kPassSeconds);
    }
}
