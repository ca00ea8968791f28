/*
 * Decides where a command runs, and starts it by fork and exec. Under a private root the command
 * is recorded first, then looked up by its base name in the root's own /bin.
 */
#include "common/platform/command.h"

#include "common/platform/paths.h"

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

bool command_executable(const std::string& path)
{
    struct stat st;
    // A folder can pass the X_OK test too, hence the check for a regular file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool command_standin(const char* const argv[], std::string* standin)
{
    standin->clear();
    if (!router_private_root()) return true;
    std::string rec;
    for (int i = 0; argv[i]; ++i) {
        if (i) rec += ' ';
        rec += argv[i];
    }
    router_record_command(rec);
    const char* slash = std::strrchr(argv[0], '/');
    *standin = router_path("/bin") + "/" + (slash ? slash + 1 : argv[0]);
    return command_executable(*standin);
}

pid_t command_spawn(const char* path, char* const argv[], char* const envp[], int out_fd)
{
    pid_t pid = ::fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // The signal mask survives exec, so it must be emptied here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (out_fd >= 0 && ::dup2(out_fd, 1) < 0) _exit(127);
    if (path && envp)
        ::execve(path, argv, envp);
    else if (path)
        ::execv(path, argv);
    else
        ::execvp(argv[0], argv);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
}
