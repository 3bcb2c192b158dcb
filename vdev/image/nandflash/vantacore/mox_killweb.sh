#!/bin/sh
# Stops the web server and returns only once it is gone.
PIDFILE=/var/run/mini_httpd.pid
pid=$(cat "$PIDFILE" 2>/dev/null)
case "$pid" in ''|*[!0-9]*) exit 0 ;; esac
kill "$pid" 2>/dev/null
i=0
while [ -d /proc/$pid ] && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
kill -9 "$pid" 2>/dev/null
rm -f "$PIDFILE"
exit 0
