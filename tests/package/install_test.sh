#!/usr/bin/env bash
# The Debian package on a Debian 12 or 13 system that has nothing of ours: a copy (overlay) of the
# prepared minimal root of that release, entered with chroot (it shares the loopback interface
# with this machine).
#
#   install_test.sh RECEIVER PACKAGE_DIR VERSION [DEBIAN]
#
# DEBIAN is 12 (bookworm) or 13 (trixie); without it, $TIDEWARDEN_PACKAGE_DEBIAN, or else 12.
# Runs beside itself for another release (CTest -j): everything it makes is in its own mktemp
# folder, the roots are only read (through the overlay), and the sender takes a free port.
#
# 1. apt installs the older package (dependencies from that release alone, from the root's cache);
#    `tidewarden share` runs there as a user and the receiver from the build tree (RECEIVER)
#    pairs with it by its link and hears the tone.
# 2. apt upgrades to VERSION: the user's pairing store is untouched, and the receiver connects
#    again with the pairing it has.
# 3. --help, every man page and bash completion work; every binary finds its libraries and none is Mbed TLS;
#    Steinberg's validator passes on the installed VST3; systemd-analyze accepts the user unit; the
#    ufw and firewalld profiles are in place (the ufw one a conffile); a
#    user whose config folder cannot be written gets one sentence and exit status 1.
# 4. apt purges the package: no file of ours is left but the user's pairing store.
# Exit 77 (skipped) when not root or when tests/package/prepare.sh has not run, unless
# TIDEWARDEN_PACKAGE_REQUIRED=1, when that is a failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
RECEIVER=$1
PACKAGE_DIR=$2
VERSION=$3
[ -z "${4:-}" ] || package_release "$4"
VALIDATOR="$PACKAGE_CACHE/bin/validator"
arch=$(dpkg --print-architecture)
new_deb="$PACKAGE_DIR/tidewarden_${VERSION}_${arch}.deb"
old_deb="$PACKAGE_DIR/tidewarden_${PACKAGE_OLD_VERSION}_${arch}.deb"

fail() { printf 'package test (%s): FAILED: %s\n' "$DEBIAN_NAME" "$*" >&2; exit 1; }
step() { printf 'package test (%s): %s\n' "$DEBIAN_NAME" "$*" >&2; }
unprepared() {
  if [ "${TIDEWARDEN_PACKAGE_REQUIRED:-0}" = 1 ]; then fail "$*"; fi
  printf 'package test (%s): skipped: %s\n' "$DEBIAN_NAME" "$*" >&2
  exit 77
}
[ "$(id -u)" -eq 0 ] || unprepared "needs root (chroot, mount)"
[ -f "$PACKAGE_ROOT_READY" ] || unprepared "no prepared $DEBIAN_NAME root at $PACKAGE_ROOT; run tests/package/prepare.sh"
[ -f "$new_deb" ] && [ -f "$old_deb" ] || unprepared "no packages in $PACKAGE_DIR; run tests/package/prepare.sh"
[ -x "$VALIDATOR" ] || unprepared "no VST3 validator at $VALIDATOR; run scripts/setup"

work=$(mktemp -d "/tmp/tw-package-test-debian$DEBIAN_RELEASE.XXXXXX")
root="$work/root"
share_pid=
cleanup() {
  if [ -n "$share_pid" ]; then
    kill "$share_pid" 2>/dev/null || true
    wait "$share_pid" 2>/dev/null || true
  fi
  exec 3>&- 2>/dev/null || true
  if mountpoint -q "$root/proc"; then umount "$root/proc" || umount -l "$root/proc"; fi
  if mountpoint -q "$root"; then umount "$root" || umount -l "$root"; fi
  # Only once nothing is mounted: removing through the mounted copy would be wasted work.
  mountpoint -q "$root" || rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=$PACKAGE_ROOT,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mount -t proc proc "$root/proc"

ENV=(env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LC_ALL=C.UTF-8 TIDEWARDEN_UPDATE_URL=off)
in_root() { chroot "$root" "${ENV[@]}" HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }
as_user() { chroot --userspec=1000:1000 "$root" "${ENV[@]}" HOME=/home/musician "$@"; }
# apt in the root takes what it needs from the root's cache (tests/package/prepare_root.sh fills
# it); a download would go to a closed port on 127.0.0.1 and fail.
APT=(apt-get -y -qq -o Dpkg::Use-Pty=0 -o Acquire::http::Proxy=http://127.0.0.1:9/
  -o Acquire::https::Proxy=http://127.0.0.1:9/ -o Acquire::Retries=0)
apt_install() {
  cp "$1" "$root/tmp/"
  in_root "${APT[@]}" install "/tmp/$(basename "$1")" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "apt could not install $(basename "$1") from $DEBIAN_NAME (run tests/package/prepare.sh?)"; }
  rm -f "$root/tmp/$(basename "$1")"
  local v
  v=$(in_root dpkg-query -W -f='${Version}' tidewarden)
  [ "$v" = "$2" ] || fail "installed version is $v, not $2"
}
in_root useradd -m -u 1000 musician
store=/home/musician/.config/Tidewarden/pairing

wait_line() {  # wait_line FILE PREFIX: prints the rest of the first line starting with PREFIX
  local i
  for i in $(seq 1 100); do
    if grep -q "^$2" "$1" 2>/dev/null; then grep -m1 "^$2" "$1" | cut -c$((${#2} + 1))-; return 0; fi
    [ -z "$share_pid" ] || kill -0 "$share_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/share.err" >&2 || true
  fail "no \"$2\" line from tidewarden share"
}
start_share() {  # the sender as the user, commands through a fifo, output to files
  rm -f "$work/in" "$work/share.out" "$work/share.err"
  mkfifo "$work/in"
  # chroot execs env, which execs the program: $! is the sender itself.
  chroot --userspec=1000:1000 "$root" "${ENV[@]}" HOME=/home/musician tidewarden share --no-advertise --port 0 "$@" \
    <"$work/in" >"$work/share.out" 2>"$work/share.err" &
  share_pid=$!
  exec 3>"$work/in"
}
stop_share() {
  echo quit >&3
  exec 3>&-
  local rc=0
  wait "$share_pid" || rc=$?
  share_pid=
  [ "$rc" -eq 0 ] || { cat "$work/share.err" >&2; fail "tidewarden share ended with status $rc after quit"; }
}
check_tone() {  # check_tone WAV: the default tone, 440 Hz x (channel + 1) at -12 dBFS
  python3 - "$1" <<'PY' || fail "the receiver did not hear the tone in $1"
import math, struct, sys
data = open(sys.argv[1], "rb").read()
pos, fmt, samples = 12, None, None
while pos + 8 <= len(data):
    kind, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
    if kind == b"fmt ": fmt = struct.unpack("<HHIIHH", data[pos + 8:pos + 24])
    if kind == b"data": samples = data[pos + 8:pos + 8 + size]
    pos += 8 + size + (size & 1)
tag, channels, rate, _, _, bits = fmt
assert (tag, bits, rate) in ((3, 32, 48000), (0xFFFE, 32, 48000)), fmt
values = struct.unpack("<%df" % (len(samples) // 4), samples)
for c in range(channels):
    x = values[c::channels][4800:]  # past the start
    assert len(x) >= 24000, len(x)
    crossings = sum(1 for a, b in zip(x, x[1:]) if a < 0 <= b)
    hz = crossings * 48000 / len(x)
    rms_db = 20 * math.log10(math.sqrt(sum(v * v for v in x) / len(x)) * math.sqrt(2))
    print("channel %d: %.1f Hz, %.2f dBFS" % (c, hz, rms_db))
    assert abs(hz - 440 * (c + 1)) < 5 and abs(rms_db + 12) < 0.5
PY
}

step "installing $PACKAGE_OLD_VERSION with apt"
apt_install "$old_deb" "$PACKAGE_OLD_VERSION"

step "pairing the receiver with tidewarden share in the root"
start_share --pair
port=$(wait_line "$work/share.out" "port: ")
link=$(wait_line "$work/share.out" "pairing link: ")
"$RECEIVER" listen --link "$link" --host 127.0.0.1 --store "$work/receiver" --name "Package Test" \
  --out "$work/first.wav" --seconds 1 >"$work/listen.out" 2>"$work/listen.err" \
  || { cat "$work/listen.err" >&2; fail "the receiver could not pair with the installed sender on port $port"; }
grep -q '^paired: ' "$work/listen.out" || fail "the receiver printed no paired: line"
check_tone "$work/first.wav"
echo devices >&3
wait_line "$work/share.out" "device: " | grep -q '"Package Test"' || fail "the sender does not list the paired receiver"
stop_share
[ -f "$root$store" ] || fail "no pairing store at $store"
store_sum=$(md5sum <"$root$store")

step "upgrading to $VERSION with apt"
apt_install "$new_deb" "$VERSION"
[ "$(md5sum <"$root$store")" = "$store_sum" ] || fail "the upgrade changed the user's pairing store"
start_share
port=$(wait_line "$work/share.out" "port: ")
"$RECEIVER" listen --host 127.0.0.1 --port "$port" --store "$work/receiver" --out "$work/second.wav" --seconds 1 \
  >"$work/listen.out" 2>"$work/listen.err" \
  || { cat "$work/listen.err" >&2; fail "the pairing did not survive the upgrade"; }
check_tone "$work/second.wav"
stop_share

step "help, man pages, libraries"
in_root tidewarden --help | grep -q 'tidewarden share' || fail "tidewarden --help does not name share"
for page in tidewarden tidewarden-share tidewarden-listen tidewarden-standalone; do
  # As the user, who cannot write man-db's cache of formatted pages (root would leave files there).
  text=$(as_user env MANWIDTH=80 man -P cat "$page" 2>"$work/man.err") || fail "man $page failed: $(cat "$work/man.err")"
  [ ! -s "$work/man.err" ] || fail "man $page complained: $(cat "$work/man.err")"
  grep -q '^NAME' <<<"$text" && grep -Eq "^ +$page +- " <<<"$text" || fail "man $page has no NAME line for $page"
  warnings=$(as_user sh -c "man --warnings -E UTF-8 -l /usr/share/man/man1/$page.1.gz 2>&1 >/dev/null")
  [ -z "$warnings" ] || fail "groff warns about $page(1): $warnings"
done
as_user man -P cat tidewarden-share | grep -q -- '--system' || fail "tidewarden-share(1) lacks the synopsis from --help"
completions=$(as_user bash -c '. /usr/share/bash-completion/completions/tidewarden
  complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tidewarden; echo "${COMPREPLY[*]}"; }
  complete_words tidewarden sh; complete_words tidewarden share --lay; complete_words tidewarden share --layout 7.1.')
[ "$completions" = $'share\n--layout\n7.1.2 7.1.4' ] || fail "bash completion gave: $completions"
mapfile -t files < <(in_root dpkg -L tidewarden)
for f in "${files[@]}"; do
  [ -f "$root$f" ] && [ "$(head -c 4 "$root$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  libs=$(in_root ldd "$f")
  ! grep -q 'not found' <<<"$libs" || fail "$f misses libraries in $DEBIAN_NAME: $(grep 'not found' <<<"$libs")"
  ! grep -q 'libmbed' <<<"$libs" || fail "$f needs a shared Mbed TLS"
done

step "Steinberg's validator on /usr/lib/vst3/Tidewarden.vst3"
cp "$VALIDATOR" "$root/tmp/validator"
in_root /tmp/validator /usr/lib/vst3/Tidewarden.vst3 >"$work/validator.log" 2>&1 \
  || { tail -n 40 "$work/validator.log" >&2; fail "the validator failed"; }
! grep -E '\[Failed\]|\[ERROR\]' "$work/validator.log" || fail "the validator reported failures"
rm -f "$root/tmp/validator"

step "systemd-analyze verify on the user unit"
mkdir -p "$root/run/user/1000"
chown 1000:1000 "$root/run/user/1000"
chmod 700 "$root/run/user/1000"
verify=$(as_user env XDG_RUNTIME_DIR=/run/user/1000 systemd-analyze --user verify /usr/lib/systemd/user/tidewarden-share.service 2>&1) \
  || fail "systemd-analyze verify failed: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"

step "the firewall profiles, installed and enabled by no one"
grep -qx 'ports=50000:64999/tcp|5353/udp' "$root/etc/ufw/applications.d/tidewarden" || fail "no ufw profile for tidewarden"
grep -qx '\[tidewarden\]' "$root/etc/ufw/applications.d/tidewarden" || fail "the ufw profile is not named tidewarden"
grep -q '<port protocol="tcp" port="50000-64999"/>' "$root/usr/lib/firewalld/services/tidewarden.xml" \
  || fail "no firewalld service for tidewarden"
grep -q '<port protocol="udp" port="5353"/>' "$root/usr/lib/firewalld/services/tidewarden.xml" \
  || fail "the firewalld service lacks mDNS"
grep -qx /etc/ufw/applications.d/tidewarden "$root/var/lib/dpkg/info/tidewarden.conffiles" \
  || fail "the ufw profile is not a conffile"

step "a config folder that cannot be written"
mkdir -p "$root/srv/read-only-config"
rc=0
timeout 20 chroot --userspec=65534:65534 "$root" "${ENV[@]}" HOME=/nonexistent XDG_CONFIG_HOME=/srv/read-only-config \
  tidewarden share --no-advertise --port 0 </dev/null >"$work/ro.out" 2>"$work/ro.err" || rc=$?
[ "$rc" -eq 1 ] || { cat "$work/ro.err" >&2; fail "exit status $rc, not 1"; }
sentences=$(grep -c '^tidewarden share: ' "$work/ro.err" || true)
[ "$sentences" -eq 1 ] || fail "expected one error sentence, got: $(cat "$work/ro.err")"
grep -qx 'tidewarden share: the server did not start: cannot open /srv/read-only-config/Tidewarden/pairing.lock' \
  "$work/ro.err" || fail "unexpected error: $(cat "$work/ro.err")"

step "purging the package"
in_root "${APT[@]}" purge tidewarden >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "purge failed"; }
for f in "${files[@]}"; do
  [ -d "$root$f" ] && [ ! -L "$root$f" ] && continue  # directories Debian shares (/usr/bin ...) stay
  [ ! -e "$root$f" ] && [ ! -L "$root$f" ] || fail "$f is left after purge"
done
left=$(cd "$root" && find . -xdev -iname '*tidewarden*' ! -path './home/musician/.config/Tidewarden' \
  ! -path './home/musician/.config/Tidewarden/*' ! -path './proc/*')
[ -z "$left" ] || fail "left after purge: $left"
[ -f "$root$store" ] || fail "purge removed the user's pairing store"
step "passed"
