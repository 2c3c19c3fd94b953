#!/bin/sh
# Called by busybox udhcpc with the event in $1 and the lease in its
# environment. Applies address, default route and name servers to the
# interface, and records the lease in $LEASE_FILE for the checks.
# $RESOLV_FILE is the namespace's resolv.conf (ip netns exec bind-mounts
# /etc/netns/NAME/resolv.conf over /etc/resolv.conf).

prefix_of() {  # dotted mask -> prefix length
  n=0
  for octet in $(echo "$1" | tr . ' '); do
    case $octet in
      255) n=$((n + 8)) ;; 254) n=$((n + 7)) ;; 252) n=$((n + 6)) ;; 248) n=$((n + 5)) ;;
      240) n=$((n + 4)) ;; 224) n=$((n + 3)) ;; 192) n=$((n + 2)) ;; 128) n=$((n + 1)) ;;
    esac
  done
  echo $n
}

case "$1" in
  deconfig)
    ip -4 addr flush dev "$interface"
    ip link set "$interface" up
    ;;
  bound|renew)
    prefix=${mask:-$(prefix_of "$subnet")}
    ip -4 addr flush dev "$interface"
    ip addr add "$ip/$prefix" dev "$interface"
    for r in $router; do
      ip route replace default via "$r" dev "$interface"
      break
    done
    {
      [ -n "$domain" ] && echo "search $domain"
      for d in $dns; do echo "nameserver $d"; done
      echo "options timeout:2 attempts:2"
    } > "$RESOLV_FILE"  # truncate in place: the bind mount stays on this inode
    {
      echo "ip=$ip"
      echo "prefix=$prefix"
      echo "router=$router"
      echo "dns=$dns"
      echo "domain=$domain"
      echo "serverid=$serverid"
      echo "lease=$lease"
    } > "$LEASE_FILE"
    ;;
esac
exit 0
