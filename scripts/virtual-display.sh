# Sourced by scripts that need a display of their own:
#   start_virtual_display FIRST LAST SIZE
# starts Xvfb on the first free display number from FIRST to LAST with a
# screen of SIZE (e.g. 1024x768x24), waits for it, and sets DISPLAY and
# XVFB_PID. The caller kills XVFB_PID when done.
start_virtual_display() {
  local first="$1" last="$2" size="$3" display
  XVFB_PID=""
  for display in $(seq "$first" "$last"); do
    if [ ! -e "/tmp/.X11-unix/X${display}" ] && [ ! -e "/tmp/.X${display}-lock" ]; then
      Xvfb ":${display}" -screen 0 "$size" -nolisten tcp >/dev/null 2>&1 &
      XVFB_PID=$!
      export DISPLAY=":${display}"
      break
    fi
  done
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break
    sleep 0.1
  done
}
