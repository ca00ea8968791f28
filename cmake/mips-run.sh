#!/bin/sh
# Runs a mipsel binary of this project on the build machine under qemu user
# emulation: the cross toolchain's runtime as the target's root, the library sysroot
# on the loader's path. binfmt is not relied on, so programs a test starts go
# through this script too (ROUTER_EXEC_WRAPPER); host tools they call stay native.
here=$(cd "$(dirname "$0")" && pwd)
sysroot=${ROUTER_MIPS_SYSROOT:-$here/../.sysroot-mipsel}
ROUTER_EXEC_WRAPPER=${ROUTER_EXEC_WRAPPER:-$here/mips-run.sh}
export ROUTER_EXEC_WRAPPER
exec qemu-mipsel-static -L /usr/mipsel-linux-gnu \
    -E LD_LIBRARY_PATH="$sysroot/usr/lib/mipsel-linux-gnu:$sysroot/lib/mipsel-linux-gnu" "$@"
