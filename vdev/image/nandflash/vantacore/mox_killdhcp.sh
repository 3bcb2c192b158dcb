#!/bin/sh
# Stops the DHCP client.
pidfile=/nandflash/.dhcpc-eth0.pid
if [ -f "$pidfile" ]; then
  kill "$(cat "$pidfile")" 2>/dev/null
  rm -f "$pidfile"
fi
killall -q udhcpc
exit 0
