// Text file writer of the platform: the whole text replaces the file
// (a temporary file in the same folder, then rename), so a reader sees the
// old text or the new one.  The caller gives the path as it is to be opened
// (fixed paths through router_path()).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
// 0, or -1 with errno (the old file left as it was).
int buf_to_file(const char* path, const char* text);
#ifdef __cplusplus
}
#endif
