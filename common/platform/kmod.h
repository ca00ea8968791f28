// Kernel modules loaded by the programs (the SPI bus of the crypto chip).
// Under a private root the load is recorded as "insmod <module>" in
// $ROUTER_ROOT/var/log/commands (a stand-in bin/insmod runs when present).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Loads kernel module `module` by name: the exit status of insmod, -1 when
// it could not run or the name is empty.
int insmod(const char* module);

#ifdef __cplusplus
}
#endif
