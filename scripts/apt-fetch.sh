# Sourced by the scripts that prepare the mipsel trees (mips-sysroot.sh,
# mips-kernel.sh): fetches Debian's mipsel packages with a private apt state (own
# lists, empty dpkg status), so the host's dpkg keeps no foreign architecture and
# its own updates are untouched.
#
#   apt_fetch_init               a private state in $apt_work (removed on exit),
#                                the options in apt_opts, the package lists fetched
#   apt_fetch_unpack DIR PKG...  downloads the packages (no dependencies followed)
#                                and unpacks them all into DIR, made anew

# A mirror hiccup should not fail a whole test run: a few tries each.
apt_try() {  # apt_try <log> <apt-get args...>
    local log=$1 i; shift
    for i in 1 2 3; do
        apt-get "${apt_opts[@]}" "$@" >"$log" 2>&1 && return 0
        sleep $((i * 5))
    done
    cat "$log" >&2
    return 1
}

apt_fetch_init() {
    apt_work=$(mktemp -d)
    trap 'rm -rf "$apt_work"' EXIT
    mkdir -p "$apt_work/lists/partial" "$apt_work/cache/archives/partial"
    : >"$apt_work/status"
    apt_opts=(-q -o APT::Architecture=mipsel -o APT::Architectures::=mipsel
              -o Dir::State::Lists="$apt_work/lists" -o Dir::State::status="$apt_work/status"
              -o Dir::Cache="$apt_work/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    apt_try "$apt_work/update.log" update
}

apt_fetch_unpack() {
    local dir=$1 deb; shift
    rm -rf "$apt_work/debs"
    mkdir -p "$apt_work/debs"
    (cd "$apt_work/debs" && apt_try "$apt_work/download.log" download "$@")
    rm -rf "$dir"
    mkdir -p "$dir"
    for deb in "$apt_work"/debs/*.deb; do
        dpkg-deb -x "$deb" "$dir"
    done
}
