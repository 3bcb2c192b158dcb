#!/bin/sh
# Leaves no front-panel program running.
killall -q mox_keyboard
i=0
while pidof mox_keyboard >/dev/null && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
killall -q -9 mox_keyboard
exit 0
