#!/bin/sh
# iap_kb.sh FILE PROGRAM DIR: installs FILE as DIR/PROGRAM and restarts it.
# The copy goes beside the program first, so a failed copy leaves the old one.
src=$1 prog=$2 dir=$3
case "$prog" in ""|*/*|.|..) echo "iap_kb: bad program name" >&2; exit 1 ;; esac
if [ ! -f "$src" ] || [ ! -d "$dir" ]; then
  echo "iap_kb: $src or $dir missing" >&2
  exit 1
fi
cp "$src" "$dir/.$prog.new" && chmod +x "$dir/.$prog.new" || { rm -f "$dir/.$prog.new"; exit 1; }
/nandflash/vantacore/mox_killkb.sh
mv -f "$dir/.$prog.new" "$dir/$prog" || exit 1
sync
"$dir/$prog" > /dev/null 2>&1 &
exit 0
