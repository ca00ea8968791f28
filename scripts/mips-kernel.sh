#!/usr/bin/env bash
# Prepares .sysroot-malta/: what the kernel module of qname_match needs for the
# router's processor, from Debian's mipsel packages of the current 4kc-malta kernel:
#   boot/vmlinux-<rel>, lib/modules/<rel>/      linux-image-<rel> (netfilter modules only)
#   usr/src/linux-headers-<rel>/ and -common/   its headers, for the cross build with
#                                               the host's kbuild tools (linux-kbuild-6.1)
#   usr/sbin/xtables-legacy-multi, libs, bin/busybox   the guest's user land
#
#   scripts/mips-kernel.sh            prepare when missing or when the package list changed
#   scripts/mips-kernel.sh --force    prepare anew
# The release (for example 6.1.0-50-4kc-malta) is written to .sysroot-malta/.release.
set -euo pipefail
. "$(dirname "$0")/apt-fetch.sh"

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEST=${ROUTER_MALTA_ROOT:-$ROOT/.sysroot-malta}

USERLAND=(iptables libxtables12 libip4tc2 libip6tc2 busybox-static)
WANT=$(printf '%s\n' linux-image-4kc-malta linux-headers-4kc-malta "${USERLAND[@]}")
KBUILD=/usr/lib/linux-kbuild-6.1
if [[ ! -d $KBUILD/scripts ]]; then
    echo "mips-kernel: $KBUILD is missing (install linux-headers-amd64)" >&2
    exit 1
fi

if [[ "${1:-}" != "--force" && -f "$DEST/.stamp" && "$(cat "$DEST/.stamp")" == "$WANT" ]]; then
    exit 0
fi

apt_fetch_init
# The meta package names the current release: linux-headers-<abi>-4kc-malta.
abi=$(apt-cache "${apt_opts[@]}" show linux-headers-4kc-malta 2>/dev/null \
      | sed -n 's/^Depends:.*linux-headers-\([0-9][^ ]*\)-4kc-malta.*/\1/p' | head -n1)
if [[ -z "$abi" ]]; then
    echo "mips-kernel: no linux-headers-4kc-malta in the mipsel package lists" >&2
    exit 1
fi
REL=$abi-4kc-malta
echo "mips-kernel: fetching linux-image-$REL, its headers and the guest user land (mipsel)"
apt_fetch_unpack "$DEST.new" \
    "linux-image-$REL" "linux-headers-$REL" "linux-headers-$abi-common" "${USERLAND[@]}"
# Only the netfilter modules are of use here; the rest would only take room.
find "$DEST.new/lib/modules/$REL/kernel" -name '*.ko' ! -path '*/netfilter/*' -delete
# The package leaves modules.dep to its installation: write it here.
/sbin/depmod -b "$DEST.new" "$REL"
# The headers name the common tree by its absolute path and link to the kbuild
# tools by relative ones from /usr/src: point both at what is here and at the
# host's kbuild tools (Debian's headers take any linux-kbuild-6.1 as new or newer).
hdr=$DEST.new/usr/src/linux-headers-$REL
sed -i "s|/usr/src/linux-headers-$abi-common|$DEST/usr/src/linux-headers-$abi-common|" "$hdr/Makefile"
for link in "$hdr/scripts" "$hdr/tools" "$DEST.new/usr/src/linux-headers-$abi-common/scripts" \
            "$DEST.new/usr/src/linux-headers-$abi-common/tools"; do
    [[ -L "$link" ]] && ln -sfn "$KBUILD/${link##*/}" "$link"
done
printf '%s\n' "$REL" >"$DEST.new/.release"
printf '%s\n' "$WANT" >"$DEST.new/.stamp"
rm -rf "$DEST"
mv "$DEST.new" "$DEST"
echo "mips-kernel: ready in $DEST ($REL)"
