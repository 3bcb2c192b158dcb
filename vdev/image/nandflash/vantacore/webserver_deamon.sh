#!/bin/sh
# Serves /nandflash/thttpd/www with the login of /usr/thttpd/bin/passwd; the
# core starts this in the background once the first complete
# configuration.json exists.
WWW=/nandflash/thttpd/www
PASSWD=/usr/thttpd/bin/passwd
FACTORY=/nandflash/thttpd/factory_login   # the factory login: one password file line, "user:crypt"

/nandflash/vantacore/mox_killweb.sh

# First boot: the factory login becomes the password file. It is kept hashed,
# so the password is never stored in the clear.
if [ ! -s "$PASSWD" ] && [ -s "$FACTORY" ]; then
  rm -f "$PASSWD"
  cp "$FACTORY" "$PASSWD" || echo "webserver: cannot install the factory login"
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
