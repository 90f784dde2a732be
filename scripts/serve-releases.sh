#!/usr/bin/env bash
# Serves a published release folder on the loopback address with nginx and the documented server block
# (docs/hosting/nginx.conf), in the foreground, as the user who runs it: for trying releases on one
# machine. Ctrl-C stops it.
#   bash scripts/serve-releases.sh DIR [PORT]    (PORT 8080 by default)
set -euo pipefail

if [ $# -lt 1 ] || [ "$1" = "--help" ] || [ "$1" = "-h" ]; then
  echo "usage: bash scripts/serve-releases.sh DIR [PORT]" >&2
  echo "Serves the published folder DIR (tavrel-device publish --channel) at http://127.0.0.1:PORT/." >&2
  exit 64
fi
dir=$(cd "$1" && pwd)
port=${2:-8080}
repo=$(cd "$(dirname "$0")/.." && pwd)
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is missing: bash scripts/install-deps.sh installs it" >&2; exit 69; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-nginx.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
quote() { printf '"%s"' "${1//\"/\\\"}"; }
cat > "$prefix/release-site.conf" <<CONF
listen 127.0.0.1:$port;
root $(quote "$dir");
CONF
cat > "$prefix/nginx.conf" <<CONF
pid $(quote "$prefix/nginx.pid");
error_log stderr;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $(quote "$prefix/body");
  proxy_temp_path $(quote "$prefix/proxy");
  fastcgi_temp_path $(quote "$prefix/fastcgi");
  uwsgi_temp_path $(quote "$prefix/uwsgi");
  scgi_temp_path $(quote "$prefix/scgi");
  include $(quote "$repo/docs/hosting/nginx.conf");
}
CONF
echo "Serving $dir at http://127.0.0.1:$port/ (Ctrl-C stops)"
"$nginx" -p "$prefix" -c "$prefix/nginx.conf" -e stderr -g 'daemon off; master_process off;'
