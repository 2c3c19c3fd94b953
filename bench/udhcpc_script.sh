#!/bin/sh
# busybox udhcpc's event script for the netbridge guest of bench/run:
# applies address, default route and name servers, and records the lease
# in $LEASE_FILE. $RESOLV_FILE is the namespace's resolv.conf.
case "$1" in
  deconfig)
    ip -4 addr flush dev "$interface"
    ip link set "$interface" up
    ;;
  bound|renew)
    ip -4 addr flush dev "$interface"
    ip addr add "$ip/${mask:-8}" dev "$interface"
    for r in $router; do ip route replace default via "$r" dev "$interface"; break; done
    { for d in $dns; do echo "nameserver $d"; done; } > "$RESOLV_FILE"
    printf 'ip=%s\nmask=%s\nrouter=%s\ndns=%s\n' "$ip" "$mask" "$router" "$dns" > "$LEASE_FILE"
    ;;
esac
exit 0
