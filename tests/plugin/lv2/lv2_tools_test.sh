#!/usr/bin/env bash
# The built Tidewarden.lv2 through Debian's lilv-utils and our lilv host:
#   - lv2ls on LV2_PATH lists exactly our URI;
#   - lv2info shows the name, maker, the stereo ports, the state interface and the X11 editor, and
#     no errors; dsp.ttl carries the version;
#   - a known 48 kHz stereo float signal comes out bit for bit at several block sizes;
#   - juce_lv2_helper writes the same .ttl files with an empty environment (no display, no
#     TIDEWARDEN_UPDATE_URL), as it does in the build.
# Usage: lv2_tools_test.sh LV2_DIR HOST_TEST JUCE_LV2_HELPER PYTHON3 WORK_DIR VERSION
set -euo pipefail
lv2_dir=$1 host=$2 helper=$3 python=$4 work=$5 version=$6
here=$(cd "$(dirname "$0")" && pwd)
uri=https://tidewarden.app/plugins/tidewarden
lv2ls=${TIDEWARDEN_LV2LS:-lv2ls} lv2info=${TIDEWARDEN_LV2INFO:-lv2info}
export LV2_PATH="$lv2_dir" TIDEWARDEN_UPDATE_URL=off
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work"

# --- lv2ls ---
listed=$("$lv2ls" 2>"$work/lv2ls.err")
[ "$listed" = "$uri" ] || fail "lv2ls listed: '$listed'"
[ ! -s "$work/lv2ls.err" ] || fail "lv2ls wrote: $(cat "$work/lv2ls.err")"

# --- lv2info ---
"$lv2info" "$uri" >"$work/lv2info.out" 2>"$work/lv2info.err" || fail "lv2info failed: $(cat "$work/lv2info.err")"
[ ! -s "$work/lv2info.err" ] || fail "lv2info reported: $(cat "$work/lv2info.err")"
info=$(cat "$work/lv2info.out")
expect() { grep -Eq "$1" <<<"$info" || fail "lv2info shows no '$1':"$'\n'"$info"; }
expect "^[[:space:]]*Name:[[:space:]]+Tidewarden$"
expect "^[[:space:]]*Author:[[:space:]]+Tidewarden Audio$"
expect "^[[:space:]]*Author Homepage:[[:space:]]+https://tidewarden.app/$"
expect "^[[:space:]]*Class:[[:space:]]+Plugin$"
expect "Class:[[:space:]]+http://lv2plug.in/ns/extensions/ui#X11UI"
expect "http://lv2plug.in/ns/ext/state#interface"
# Ports: each block starts "Port N:" and names its classes; count stereo audio in and out.
ports=$(awk '/^[[:space:]]*Port [0-9]+:/{n++} END{print n+0}' <<<"$info")
audio_in=$(awk '/^[[:space:]]*Port [0-9]+:/{p=1; inp=0; aud=0; next}
  p && /#InputPort/{inp=1} p && /#AudioPort/{aud=1}
  p && /Symbol:/{if (inp && aud) n++; p=0} END{print n+0}' <<<"$info")
audio_out=$(awk '/^[[:space:]]*Port [0-9]+:/{p=1; out=0; aud=0; next}
  p && /#OutputPort/{out=1} p && /#AudioPort/{aud=1}
  p && /Symbol:/{if (out && aud) n++; p=0} END{print n+0}' <<<"$info")
[ "$audio_in" = 2 ] && [ "$audio_out" = 2 ] || fail "audio ports in/out: $audio_in/$audio_out of $ports:"$'\n'"$info"
for symbol in audio_in_1 audio_in_2 audio_out_1 audio_out_2; do expect "Symbol:[[:space:]]+$symbol$"; done

# The version and the processor's description, as the manifest helper wrote them.
grep -qF "doap:revision \"$version\"" "$lv2_dir/Tidewarden.lv2/dsp.ttl" || fail "dsp.ttl has no doap:revision \"$version\""

# --- a known signal, bit for bit ---
"$python" "$here/float_wav.py" make "$work/in.wav"
for block in 1 256 480 4096; do
  "$host" apply "$work/in.wav" "$work/out-$block.wav" "$block" || fail "apply at block $block failed"
  "$python" "$here/float_wav.py" same "$work/in.wav" "$work/out-$block.wav" || fail "block $block changed the audio"
done

# --- the manifest helper, headless and with nothing in its environment ---
bundle="$lv2_dir/Tidewarden.lv2"
mkdir -p "$work/helper"
cp "$bundle"/*.so "$work/helper/"
so=$(ls "$work/helper"/*.so)
env -i "$helper" "$so" >"$work/helper.log" 2>&1 || fail "juce_lv2_helper failed: $(cat "$work/helper.log")"
for ttl in "$bundle"/*.ttl; do
  cmp -s "$ttl" "$work/helper/$(basename "$ttl")" || fail "$(basename "$ttl") differs when written with an empty environment"
done
[ "$(ls "$work/helper"/*.ttl | wc -l)" = "$(ls "$bundle"/*.ttl | wc -l)" ] || fail "the helper wrote other .ttl files"
echo "lv2 tools: ok"
