#!/bin/sh
# Serves /nandflash/thttpd/www with the login of /usr/thttpd/bin/passwd; the
# core starts this in the background once the first complete
# configuration.json exists.
WWW=/nandflash/thttpd/www
PASSWD=/usr/thttpd/bin/passwd
FACTORY=/nandflash/thttpd/factory_login   # "user:password", the factory login

/nandflash/vantacore/mox_killweb.sh

# First boot: the factory login becomes the password file.
if [ ! -s "$PASSWD" ] && [ -f "$FACTORY" ]; then
  IFS= read -r login < "$FACTORY"
  /usr/thttpd/bin/vchtpasswd "${login%%:*}" "${login#*:}" || echo "webserver: vchtpasswd failed"
fi
# The server asks for the login of the .htpasswd in the folder it serves (and
# never serves that file). Without a password file nothing is served at all.
if [ ! -s "$PASSWD" ]; then
  echo "webserver: $PASSWD is missing; the web server is not started"
  exit 1
fi
if [ "$(readlink "$WWW/.htpasswd")" != "$PASSWD" ]; then
  rm -f "$WWW/.htpasswd"
  ln -s "$PASSWD" "$WWW/.htpasswd"
fi
# The page's program (mox_web.cgi) is the only CGI, behind the same login.
exec /usr/sbin/mini_httpd -p 80 -u root -d "$WWW" -c mox_web.cgi -i /var/run/mini_httpd.pid
