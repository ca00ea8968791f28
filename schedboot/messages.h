// Every message of schedboot goes to standard error and begins with
// "[QX][<source file>:<line>] ".
#pragma once
#include <cstdio>

#define QX_MSG(fmt, ...) std::fprintf(stderr, "[QX][%s:%d] " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
