#!/bin/sh
# Serves /nandflash/thttpd/www; the core starts this in the background once
# the first complete configuration.json exists.
/nandflash/vantacore/mox_killweb.sh
exec httpd -f -p 80 -h /nandflash/thttpd/www
