# Sourced by scripts that show windows under Wine on a virtual display:
#   start_wine_desktop BUILD_DIR
# brings up Wine's desktop for the prefix (WINEPREFIX or OVF_WINEPREFIX) on
# DISPLAY and keeps it up until the caller ends (the caller kills
# DESKTOP_KEEPER_PID, or `wineserver -k` ends it). Fails (returns 1, says
# why) when the desktop is not up within the deadline.
#
# Wine's desktop is a process of its own (explorer.exe /desktop). A process
# that needs it starts it if none runs and waits for it for at most 10 s;
# later than that its windows cannot be created, and a dialog fails at once.
# On a loaded machine, and in a new prefix, the desktop can take longer, and
# it ends a moment after the last process using it, to be started again by
# the next. build/bin/desktop_keeper.exe is that user for the whole run: it
# is started until one of them can create a window, and then stays.
start_wine_desktop() {
  local build="$1" deadline_seconds="${OVF_DESKTOP_DEADLINE:-120}"
  local root ready ready_windows end
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  ready="$(mktemp -u)"
  ready_windows="$(WINEPREFIX="${OVF_WINEPREFIX:-${root}/build/wineprefix}" winepath -w "$ready" 2>/dev/null)"
  end=$(($(date +%s) + deadline_seconds))
  DESKTOP_KEEPER_PID=""
  while [ "$(date +%s)" -lt "$end" ]; do
    "${root}/scripts/wine-run" "${build}/bin/desktop_keeper.exe" "$ready_windows" \
      </dev/null >/dev/null 2>&1 &
    DESKTOP_KEEPER_PID=$!
    while kill -0 "$DESKTOP_KEEPER_PID" 2>/dev/null && [ ! -s "$ready" ] &&
          [ "$(date +%s)" -lt "$end" ]; do
      sleep 0.2
    done
    if [ -s "$ready" ]; then
      rm -f "$ready"
      return 0
    fi
    kill "$DESKTOP_KEEPER_PID" 2>/dev/null || true
    wait "$DESKTOP_KEEPER_PID" 2>/dev/null || true
    sleep 1
  done
  rm -f "$ready"
  DESKTOP_KEEPER_PID=""
  echo "wine desktop: no window could be created within ${deadline_seconds} s (DISPLAY=${DISPLAY:-})" >&2
  return 1
}
