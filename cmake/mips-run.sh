#!/usr/bin/env bash
# Runs a program for a test of the mipsel build on the build machine.
#   mips-run.sh <program> [args...]
# A mipsel program runs under qemu user emulation (binfmt is not relied on): the
# cross toolchain's runtime as the target's root, the library sysroot on the
# loader's path.  Anything else (host tools such as /bin/sh, socat, python3) runs
# natively.  Programs a test starts come through here too (ROUTER_EXEC_WRAPPER).
#
# The emulator's own argv[0] is set to the program's name, so that a look at
# /proc/<pid>/cmdline (pidof) sees the program rather than "qemu-mipsel-static".
# A symbolic link whose name differs from its target's stands for the argv[0]
# the program is to be started with ("ttypanel" for portbridge), as it does
# without emulation.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sysroot=${ROUTER_MIPS_SYSROOT:-$here/../.sysroot-mipsel}
libpath="$sysroot/usr/lib/mipsel-linux-gnu:$sysroot/lib/mipsel-linux-gnu"
export ROUTER_EXEC_WRAPPER=${ROUTER_EXEC_WRAPPER:-$here/mips-run.sh}

prog=${1:?usage: mips-run.sh <program> [args...]}
shift
path=$prog
[[ $path == */* ]] || path=$(command -v -- "$prog") || path=$prog

name=${path##*/}
argv0=()
if [[ -L $path ]]; then
    target=$(readlink -f -- "$path")
    [[ ${target##*/} == "$name" ]] || argv0=(-0 "$name")
fi

# ELF, 32-bit, little-endian, machine 8 (MIPS).
header=$(od -An -tx1 -N20 -- "$path" 2>/dev/null | tr -d ' \n')
if [[ ${header:0:12} == 7f454c460101 && ${header:36:4} == 0800 ]]; then
    exec -a "$name" qemu-mipsel-static -L /usr/mipsel-linux-gnu -E LD_LIBRARY_PATH="$libpath" \
        "${argv0[@]}" "$path" "$@"
fi
# Our loader path means nothing to host programs.
[[ ${LD_LIBRARY_PATH-} == "$libpath" ]] && unset LD_LIBRARY_PATH
if ((${#argv0[@]})); then
    exec -a "$name" "$path" "$@"
fi
exec "$path" "$@"
