#!/usr/bin/env bash
# Prepares .sysroot-mipsel/: the router's (mipsel) builds of the Debian libraries
# the programs link, unpacked from Debian's mipsel packages. The C/C++ runtime comes
# from the cross toolchain (/usr/mipsel-linux-gnu); only what it lacks goes here.
#
#   scripts/mips-sysroot.sh            prepare when missing or when PACKAGES changed
#   scripts/mips-sysroot.sh --force    prepare anew
#
# Packages are fetched with a private apt state (scripts/apt-fetch.sh).
# apt-get download does not follow dependencies: list the runtime libraries a
# package needs as well, unless the cross toolchain already has them.
set -euo pipefail
. "$(dirname "$0")/apt-fetch.sh"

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

echo "mips-sysroot: fetching ${PACKAGES[*]} (mipsel)"
apt_fetch_init
apt_fetch_unpack "$SYSROOT.new" "${PACKAGES[@]}"
printf '%s\n' "$WANT" >"$SYSROOT.new/.packages"
rm -rf "$SYSROOT"
mv "$SYSROOT.new" "$SYSROOT"
echo "mips-sysroot: ready in $SYSROOT"
