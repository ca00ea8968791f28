// Starting commands: what rc.h and process.h share.  Not for programs: they
// use _eval, eval_output and eval_nowait.
#pragma once

#include <string>
#include <sys/types.h>

// A regular file this process may execute.
bool command_executable(const std::string& path);

// Where a command given as an argument vector runs.  Without a private root:
// true and *standin empty (argv[0] is searched in PATH).  Under a private
// root the vector is recorded, joined by single blanks, and *standin is
// $ROUTER_ROOT/bin/<base name of argv[0]>; false when that is no executable
// file: the command is then only recorded.
bool command_standin(const char* const argv[], std::string* standin);

// Forks and executes argv in the child: path NULL searches PATH for argv[0],
// envp NULL keeps this process's environment, out_fd >= 0 becomes the
// child's standard output.  The child starts with SIGCHLD and SIGPIPE at
// their defaults and no signal blocked (the daemons ignore SIGCHLD and
// SIGPIPE; a command must not inherit that); it exits 127 when the exec
// fails.  The child's pid, or -1 when fork failed.
pid_t command_spawn(const char* path, char* const argv[], char* const envp[], int out_fd);
