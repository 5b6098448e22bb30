#!/bin/sh
# Runs one Windows program under Wine, quietly, in a prefix of its own.
#
# The prefix defaults to a folder in the user's cache so that every build
# folder shares it; the first caller creates it under a lock while the others
# wait.
set -e
: "${WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/gridmesh-wine}"
WINEDEBUG=-all
# No Mono or Gecko installer prompts when the prefix is created.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

if [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64
elif command -v wine64 >/dev/null 2>&1; then
  wine=wine64
elif command -v wine >/dev/null 2>&1; then
  wine=wine
else
  echo "wine-run.sh: Wine is not installed; install the Debian package wine64 (apt-get install wine64)." >&2
  exit 127
fi

wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver

# Wine's server and its helper programs outlive the program they were started
# for. Started by the test program itself, they would inherit its output and
# hold up a caller that waits for the end of that output (ctest does), so they
# are started here, detached, and linger a few seconds after the last program
# ends so that back-to-back runs reuse them.
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.gridmesh-ready" ]; then
    WINELOADER=$wine "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
    touch "$WINEPREFIX/.gridmesh-ready"
  fi
  if "$wineserver" -p15 </dev/null >/dev/null 2>&1 9>&-; then
    WINELOADER=$wine "$wine" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"

exec "$wine" "$@"
