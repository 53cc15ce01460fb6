#!/usr/bin/env bash
# Tidewarden.lv2 in Ardour 7 without its window (ardour7-lua, dummy backend): on a stereo track
# between a known test signal and a checker (Lua DSP scripts in ardour/), audio passes unchanged.
# Usage: ardour_test.sh ARDOUR7_LUA LV2_DIR WORK_DIR
set -euo pipefail
ardour=$1 lv2_dir=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work/config/ardour7/scripts" "$work/data" "$work/cache"
cp "$here"/ardour/tw_test_*.lua "$work/config/ardour7/scripts/"
# Ardour keeps its settings, caches and plug-in scan results in these; never the user's own.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export LV2_PATH="$lv2_dir" TIDEWARDEN_UPDATE_URL=off TW_ARDOUR_SESSION="$work/session"
timeout 120 "$ardour" "$here/ardour/pass_through.lua" >"$work/ardour.log" 2>&1 || fail "ardour7-lua failed:
$(cat "$work/ardour.log")"

grep -qx "PLUGIN Tidewarden 2 2 true" "$work/ardour.log" || fail "Tidewarden not active as 2 in, 2 out:
$(cat "$work/ardour.log")"
read -r _ _ n bad < <(grep "^RESULT tidewarden " "$work/ardour.log") || fail "no result: $(cat "$work/ardour.log")"
[ "$n" -ge 24000 ] || fail "only $n samples reached the checker"
[ "$bad" -eq 0 ] || fail "$bad of $n samples changed through Tidewarden"
read -r _ _ n bad < <(grep "^RESULT amplifier " "$work/ardour.log") || fail "no control result"
[ "$n" -ge 24000 ] && [ "$bad" -gt 0 ] || fail "the checker missed ACE Amplifier at -6 dB ($bad of $n changed)"
grep -q "https://tidewarden.app/plugins/tidewarden" "$work/session/tidewarden.ardour" ||
  fail "the saved session does not name the plug-in by its URI"
echo "ardour: ok"
