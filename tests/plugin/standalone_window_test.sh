#!/usr/bin/env bash
# The standalone app in a real X server (Xvfb): JUCE's "Audio input is muted to avoid feedback
# loop" banner never shows, and the app saves its input as not muted when it quits.
#   standalone_window_test.sh APP SCREENSHOT_FOLDER
set -euo pipefail
app=$1
shots=$2
mkdir -p "$shots"
work=$(mktemp -d)
xvfb_pid= app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -9 "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "standalone_window_test: $*" >&2; exit 1; }

# A private X server, on a display number well away from :0 (which JUCE in other processes falls
# back to without DISPLAY); no TCP, nothing leaves the machine.
display=
for n in $(seq 90 199); do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -S "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$xvfb_pid" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
  kill "$xvfb_pid" 2>/dev/null; xvfb_pid=
done
[ -n "$display" ] || fail "Xvfb did not start"
export DISPLAY="$display"

# A private home: the app's settings file and the pairing store land there. No sound server is
# needed for the window.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" PULSE_SERVER="unix:$work/no-sound-server"
# The editor's update check stays off: no test may reach the maker's site.
export TIDEWARDEN_UPDATE_URL=off
mkdir -p "$XDG_CONFIG_HOME"
"$app" >"$work/app.log" 2>&1 &
app_pid=$!
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Tidewarden$' | head -n 1) || fail "no window appeared"
sleep 2  # let it paint
/usr/bin/import -window root "$shots/standalone-window.png" || fail "no screenshot"

# The banner is painted in light goldenrod yellow (#FAFAD2) across the window's top.
banner=$(/usr/bin/convert "$shots/standalone-window.png" -fill black +opaque '#FAFAD2' -fill white -opaque '#FAFAD2' \
  -format '%[fx:round(mean*w*h)]' info:)
[ "$banner" -eq 0 ] || fail "the feedback-loop banner is shown ($banner pixels; see $shots/standalone-window.png)"
[ -n "$window" ] || fail "no window id"

# SIGINT asks JUCE's application to quit, which saves the audio settings.
kill -INT "$app_pid"
for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the app did not quit on SIGINT"
app_pid=
settings="$HOME/.config/Tidewarden.settings"
[ -f "$settings" ] || fail "the app saved no settings"
grep -q 'name="shouldMuteInput" val="0"' "$settings" || fail "the input was saved as muted: $(cat "$settings")"
echo "standalone_window_test: no banner, input not muted"
