# Sourced by scripts that need a display of their own:
#   start_virtual_display SIZE
# starts Xvfb with a screen of SIZE (e.g. 1024x768x24) on a display number
# that is free, waits until it answers, and sets DISPLAY and XVFB_PID. The
# caller kills XVFB_PID when done. Fails (returns 1, says why) when no display
# comes up within the deadline.
#
# Xvfb picks the number itself (-displayfd) and writes it once it accepts
# connections. Choosing a number by looking for /tmp/.X11-unix/XN is not
# enough: two runs starting together can pick the same one, and inside a
# chroot with its own /tmp the check misses a server of the host. X clients
# on Linux connect to the abstract socket first, which the host and every
# chroot share, so the second server dies at once and the tests quietly talk
# to someone else's display, failing as soon as that one goes away.
start_virtual_display() {
  local size="$1" deadline_seconds="${OVF_DISPLAY_DEADLINE:-60}"
  local number_file waited=0 number=""
  XVFB_PID=""
  number_file="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  XVFB_PID=$!
  # Tenths of a second; a loaded machine can take seconds to start a server.
  while [ "$waited" -lt $((deadline_seconds * 10)) ]; do
    number="$(head -n1 "$number_file" 2>/dev/null || true)"
    if [ -n "$number" ] && xdpyinfo -display ":${number}" >/dev/null 2>&1; then
      break
    fi
    number=""
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
    waited=$((waited + 1))
  done
  rm -f "$number_file"
  if [ -z "$number" ]; then
    echo "virtual display: Xvfb did not come up within ${deadline_seconds} s" >&2
    kill "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
    return 1
  fi
  export DISPLAY=":${number}"
}
