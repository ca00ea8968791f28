#!/usr/bin/env bash
# End-to-end test of the "domain" match in a real kernel: boots Debian's kernel
# under qemu (software emulation) with an initramfs assembled here (static
# busybox, Debian's iptables, our module, plugin and sender), loads the module,
# adds rules with the match and counts what DNS datagrams on loopback they see.
# The guest prints "qname-e2e: ..." lines and "qname-e2e: PASS" when every case
# counted as expected; then it resets and qemu exits.
#
#   vm_test.sh --arch x86_64|mipsel --kernel IMAGE --modules LIB_MODULES_REL_DIR
#              --module qname_match.ko --plugin libxt_domain.so --sender dns_send
#              --inserter rule_insert#              --iptables xtables-legacy-multi --xtlib DIR_OF_libxt_*.so
#              --libpath DIR[:DIR...] --busybox BUSYBOX --work DIR
set -euo pipefail

declare -A a
while (($#)); do
    a[${1#--}]=$2
    shift 2
done
for k in arch kernel modules module plugin sender inserter iptables xtlib libpath busybox work; do
    [[ -n ${a[$k]:-} ]] || { echo "vm_test: --$k missing" >&2; exit 2; }
done
for f in "${a[kernel]}" "${a[module]}" "${a[plugin]}" "${a[sender]}" "${a[inserter]}" "${a[iptables]}" "${a[busybox]}"; do
    [[ -r $f ]] || { echo "vm_test: $f not found" >&2; exit 2; }
done

case ${a[arch]} in
    x86_64) qemu=(qemu-system-x86_64 -M pc -cpu max); readelf=readelf ;;
    mipsel) qemu=(qemu-system-mipsel -M malta); readelf=mipsel-linux-gnu-readelf ;;
    *) echo "vm_test: unknown arch ${a[arch]}" >&2; exit 2 ;;
esac

root=${a[work]}/root
rm -rf "$root"
mkdir -p "$root"/{bin,lib,modules,xtables,usr/sbin}

# Copies an ELF file's shared libraries (recursively) and its loader into /lib
# of the guest, and the loader also where the file's interpreter path says.
IFS=: read -r -a libdirs <<<"${a[libpath]}"
copy_libs() {
    local f=$1 lib dir found
    local interp
    interp=$($readelf -l "$f" | sed -n 's/.*interpreter: \(.*\)]/\1/p')
    if [[ -n $interp && ! -e $root$interp ]]; then
        mkdir -p "$root$(dirname "$interp")"
        for dir in "${libdirs[@]}"; do
            if [[ -e $dir/$(basename "$interp") ]]; then
                cp -L "$dir/$(basename "$interp")" "$root$interp"
                break
            fi
        done
        [[ -e $root$interp ]] || { echo "vm_test: loader $interp not found" >&2; exit 1; }
    fi
    for lib in $($readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [[ -e $root/lib/$lib ]] && continue
        found=
        for dir in "${libdirs[@]}"; do
            if [[ -e $dir/$lib ]]; then found=$dir/$lib; break; fi
        done
        [[ -n $found ]] || { echo "vm_test: $lib (needed by $f) not found" >&2; exit 1; }
        cp -L "$found" "$root/lib/$lib"
        copy_libs "$found"
    done
}

cp "${a[busybox]}" "$root/bin/busybox"
cp "${a[iptables]}" "$root/usr/sbin/xtables-legacy-multi"
copy_libs "${a[iptables]}"
for x in libxt_standard.so libxt_udp.so; do
    cp "${a[xtlib]}/$x" "$root/xtables/$x"
    copy_libs "${a[xtlib]}/$x"
done
cp "${a[plugin]}" "$root/xtables/libxt_domain.so"
copy_libs "${a[plugin]}"
cp "${a[sender]}" "$root/bin/dns_send"
cp "${a[inserter]}" "$root/bin/rule_insert"
copy_libs "${a[inserter]}"
cp "${a[module]}" "$root/modules/qname_match.ko"

# The kernel's iptables modules in load order, from modules.dep.
moddir=${a[modules]}
order=()
add_module() {  # add_module <path relative to moddir>
    local m=$1 dep
    [[ " ${order[*]-} " == *" $m "* ]] && return
    for dep in $(sed -n "s|^$m: *||p" "$moddir/modules.dep"); do
        add_module "$dep"
    done
    order+=("$m")
}
for m in iptable_filter iptable_raw; do
    path=$(grep -o "^[^:]*/$m\.ko" "$moddir/modules.dep" || true)
    [[ -n $path ]] || { echo "vm_test: $m.ko not in $moddir/modules.dep" >&2; exit 1; }
    add_module "$path"
done
for m in "${order[@]}"; do
    cp "$moddir/$m" "$root/modules/"
    echo "$(basename "$m")" >>"$root/modules/order"
done

cat >"$root/init" <<'GUEST'
#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /sbin /usr/bin /tmp /run
/bin/busybox --install -s
export PATH=/sbin:/usr/sbin:/bin:/usr/bin LD_LIBRARY_PATH=/lib XTABLES_LIBDIR=/xtables
mount -t proc proc /proc
mount -t sysfs sysfs /sys
ln -s /usr/sbin/xtables-legacy-multi /sbin/iptables

ok=1
fail() { echo "qname-e2e: FAIL $*"; ok=0; }
finish() {
    [ $ok = 1 ] && echo "qname-e2e: PASS"
    echo "qname-e2e: END"
    reboot -f
}

for m in $(cat /modules/order) qname_match.ko; do
    insmod /modules/$m || fail "insmod $m"
done
[ $ok = 1 ] || finish
ip link set lo up
ip link set lo mtu 1280

# Whole datagrams as sent (OUTPUT) and as received, fragments unjoined (raw PREROUTING).
iptables -A OUTPUT -p udp -m domain --name example.com || fail "rule in OUTPUT"
iptables -t raw -A PREROUTING -p udp -m domain --name example.com || fail "rule in PREROUTING"
iptables -v -S OUTPUT | grep -q -- "-m domain --name example.com " || fail "saved rule: $(iptables -S OUTPUT)"
iptables -L OUTPUT -n | grep -q "domain name example.com" || fail "listed rule: $(iptables -L OUTPUT -n)"
[ $ok = 1 ] || finish

count() {  # count <table> <chain>: the packet counter of the rule with the match
    iptables -t $1 -L $2 -v -x -n | awk '/domain name/ { print $1 }'
}
out=0; pre=0
case_() {  # case_ <what> <expected OUTPUT delta> <expected PREROUTING delta> <dns_send args...>
    what=$1 want_out=$2 want_pre=$3
    shift 3
    dns_send "$@" || fail "$what: dns_send $*"
    now_out=$(count filter OUTPUT); now_pre=$(count raw PREROUTING)
    got_out=$((now_out - out)); got_pre=$((now_pre - pre))
    out=$now_out; pre=$now_pre
    if [ "$got_out $got_pre" = "$want_out $want_pre" ]; then
        echo "qname-e2e: ok   $what (OUTPUT +$got_out, PREROUTING +$got_pre)"
    else
        fail "$what: OUTPUT +$got_out, PREROUTING +$got_pre, want +$want_out, +$want_pre"
    fi
}

case_ "query for the name"            1 1 www.example.com
case_ "query for another name"        0 0 www.example.org
case_ "name only inside a label"      0 0 badexample.com
case_ "answer from port 53"           1 1 -s 53 -d 40000 www.example.com
case_ "name to another port"          0 0 -d 5353 www.example.com
case_ "IPv4 options before UDP"       1 1 -o mail.example.com
case_ "compression pointer in name"   0 0 -x 03777777c00c076578616d706c6503636f6d00 x
case_ "fragmented, name in first"     1 1 -m 1280 www.example.com
case_ "fragmented, look-alike later"  0 0 -m 1280 -k www.example.com www.example.net

# Rule data straight through libiptc: a name must end inside its buffer.
r=$(rule_insert terminated)
[ "$r" = taken ] && echo "qname-e2e: ok   terminated name taken" || fail "terminated name: $r"
r=$(rule_insert unterminated)
case $r in
    refused*) echo "qname-e2e: ok   unterminated name $r" ;;
    *) fail "unterminated name: $r" ;;
esac
dmesg | grep -q "domain: rule name has no terminating zero" || fail "no kernel line for the refused rule"
finish
GUEST
chmod +x "$root/init"

initrd=${a[work]}/initrd.cpio.gz
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd"

log=${a[work]}/console.log
start=$SECONDS
timeout 480 "${qemu[@]}" -m 256 -display none -monitor none -serial stdio -nic none -no-reboot \
    -kernel "${a[kernel]}" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" </dev/null >"$log" 2>&1 || true
tr -d '\r' <"$log" | grep "qname-e2e:" || true
echo "vm_test: ${a[arch]} guest ran $((SECONDS - start)) s (console: $log)"
if ! grep -q "qname-e2e: PASS" "$log"; then
    grep -q "qname-e2e: END" "$log" || { echo "vm_test: the guest did not finish; console:"; tail -n 40 "$log"; }
    exit 1
fi
