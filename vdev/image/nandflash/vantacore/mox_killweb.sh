#!/bin/sh
# Stops the web server and returns only once it is gone.
killall -q httpd
i=0
while pidof httpd >/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
killall -q -9 httpd
exit 0
