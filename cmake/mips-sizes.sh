#!/usr/bin/env bash
# Strips copies of the programs of a mipsel build into <build>/stripped/ and prints
# their sizes: what they take in the router's flash.
#   cmake/mips-sizes.sh build-mipsel
set -euo pipefail
dir=${1:?usage: $0 <mipsel build dir>}
out=$dir/stripped
rm -rf "$out"
mkdir -p "$out"
printf '%-16s %10s %8s %8s %10s\n' program text data bss "file (B)"
# (guest/ folders hold what the tests put into emulated machines.)
find "$dir" \( -path "$dir/CMakeFiles" -o -path "$dir/googletest" -o -path "$out" -o -name guest \) -prune \
     -o -type f -perm -u+x -print | sort | while read -r f; do
    name=$(basename "$f")
    case $name in *_test | *_fuzz | *.sh) continue ;; esac
    [[ $(head -c 4 "$f" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]] || continue
    mipsel-linux-gnu-strip -o "$out/$name" "$f"
    read -r text data bss _ < <(mipsel-linux-gnu-size "$out/$name" | awk 'NR == 2')
    printf '%-16s %10s %8s %8s %10s\n' "$name" "$text" "$data" "$bss" "$(stat -c %s "$out/$name")"
done
