#!/usr/bin/env bash
# Prepares .sysroot-mipsel/: the router's (mipsel) builds of the Debian libraries
# the programs link, unpacked from Debian's mipsel packages. The C/C++ runtime comes
# from the cross toolchain (/usr/mipsel-linux-gnu); only what it lacks goes here.
#
#   scripts/mips-sysroot.sh            prepare when missing or when PACKAGES changed
#   scripts/mips-sysroot.sh --force    prepare anew
#
# Packages are fetched with a private apt state (own lists, empty dpkg status), so
# the host's dpkg keeps no foreign architecture and its own updates are untouched.
# apt-get download does not follow dependencies: list the runtime libraries a
# package needs as well, unless the cross toolchain already has them.
set -euo pipefail

PACKAGES=(
    libmodbus5 libmodbus-dev        # Modbus gateway tests against a real libmodbus peer
    libxtables12 libxtables-dev     # the iptables plugin of qname_match
    libip4tc2 libip4tc-dev          # ... and its test's raw rule inserter
    libssl3 libssl-dev              # cloudtunnel: SHA-256/HMAC and TLS
    libwslay1 libwslay-dev          # cloudtunnel: websocket framing
    libcjson1 libcjson-dev          # cloudtunnel: the services of its configuration file
    libcrypt1 libcrypt-dev          # cloudtunnel: account check (crypt)
    libsnmp40 libsnmp-dev           # trapsender: net-snmp's session API (needs libssl3 above)
)

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SYSROOT=${ROUTER_MIPS_SYSROOT:-$ROOT/.sysroot-mipsel}
STAMP=$SYSROOT/.packages
WANT=$(printf '%s\n' "${PACKAGES[@]}")

if [[ "${1:-}" != "--force" && -f "$STAMP" && "$(cat "$STAMP")" == "$WANT" ]]; then
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs"
: >"$work/status"
apt_opts=(-q -o APT::Architecture=mipsel -o APT::Architectures::=mipsel
          -o Dir::State::Lists="$work/lists" -o Dir::State::status="$work/status"
          -o Dir::Cache="$work/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)

# A mirror hiccup should not fail a whole test run: a few tries each.
apt_try() {  # apt_try <log> <apt-get args...>
    local log=$1; shift
    for i in 1 2 3; do
        apt-get "${apt_opts[@]}" "$@" >"$log" 2>&1 && return 0
        sleep $((i * 5))
    done
    cat "$log" >&2
    return 1
}

echo "mips-sysroot: fetching ${PACKAGES[*]} (mipsel)"
apt_try "$work/update.log" update
(cd "$work/debs" && apt_try "$work/download.log" download "${PACKAGES[@]}")

rm -rf "$SYSROOT.new"
mkdir -p "$SYSROOT.new"
for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$SYSROOT.new"
done
printf '%s\n' "$WANT" >"$SYSROOT.new/.packages"
rm -rf "$SYSROOT"
mv "$SYSROOT.new" "$SYSROOT"
echo "mips-sysroot: ready in $SYSROOT"
