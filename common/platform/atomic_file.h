// Whole-file writes that a reader never sees half done: the bytes go to a
// temporary file in the same folder, which then replaces the file by
// rename().  A reader (or a crash) sees the old file or the new one.
//
//   atomic_write_file(router_path("/tmp/.gnss_st"), text, 0644, false);
//   atomic_write_file(router_path("/etc/cert.pem"), pem, 0600, true);   // durable
//
// durable: the file and then its folder are synced before returning, so the
// new contents survive a power cut (for files under /etc; status files in
// /tmp need no sync).  Under a private root, missing folders below the root
// are created first (paths.h), so a program run against an empty root
// writes its files; on the router the folders exist.
#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>

// 0, or -1 with errno (the old file left as it was, no temporary left).
int atomic_write_file(const std::string& path, std::string_view data, mode_t mode, bool durable);
