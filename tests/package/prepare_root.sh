#!/usr/bin/env bash
# Prepares a minimal Debian root that the package test installs into, and caches it under
# /var/cache/tidewarden/debianN-root (N = 12, bookworm, the default; or 13, trixie):
#   - a minimal Debian (debootstrap, minbase), made once, with man-db to read man pages and
#     systemd to check the user unit;
#   - its package lists, and the Debian packages that the given .deb files depend on, downloaded
#     into its apt cache, so the test itself installs with apt and never downloads anything.
# The only network use is Debian's mirror, the one the system's apt uses for bookworm (and the
# security mirror it uses for bookworm-security), whichever release the root is.
#
#   tests/package/prepare_root.sh [--debian 12|13] [PACKAGE.deb ...]
#
# Without --debian, the release is $TIDEWARDEN_PACKAGE_DEBIAN, or else 12.
set -euo pipefail
. "$(dirname "$0")/common.sh"
if [ "${1:-}" = --debian ]; then
  package_release "${2:?--debian needs 12 or 13}"
  shift 2
fi
CACHE="$PACKAGE_CACHE"
BASE="$PACKAGE_ROOT"
SUITE="$DEBIAN_SUITE"

log() { printf 'prepare_root (%s): %s\n' "$DEBIAN_NAME" "$*" >&2; }
die() { printf 'prepare_root (%s): error: %s\n' "$DEBIAN_NAME" "$*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (debootstrap and chroot)"
command -v debootstrap >/dev/null || die "debootstrap is missing; run scripts/setup"
# debootstrap reads how to make a release from a script named after it (bookworm's debootstrap
# has one for trixie: a link to the sid script, as its bookworm one is).
[ -e "/usr/share/debootstrap/scripts/$SUITE" ] || die "this debootstrap does not know $SUITE"

# The system's own mirrors for bookworm and its security updates; the same hosts serve trixie.
mirror_for() {  # mirror_for SUITE
  apt-cache policy | awk -v want="$1/main" '$3 == want && $4 == "amd64" { print $2; exit }'
}
MIRROR=$(mirror_for bookworm)
SECURITY=$(mirror_for bookworm-security)
[ -n "$MIRROR" ] || die "the system's apt knows no mirror for bookworm/main"

in_root() {  # in_root CMD...: runs CMD in the base root with /proc mounted for the time
  mount -t proc proc "$BASE/proc"
  local rc=0
  chroot "$BASE" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@" || rc=$?
  umount "$BASE/proc"
  return "$rc"
}

if [ ! -f "$PACKAGE_ROOT_READY" ]; then
  log "making a minimal $DEBIAN_NAME root from $MIRROR (once)"
  rm -rf "$BASE" "$BASE.part" "$PACKAGE_ROOT_READY"
  mkdir -p "$CACHE"
  started=$SECONDS
  debootstrap --variant=minbase --include=man-db,systemd "$SUITE" "$BASE.part" "$MIRROR" >"$PACKAGE_ROOT_LOG" 2>&1 \
    || die "debootstrap failed; see $PACKAGE_ROOT_LOG"
  log "debootstrap took $((SECONDS - started)) s"
  {
    echo "deb $MIRROR $SUITE main"
    echo "deb $MIRROR $SUITE-updates main"
    [ -z "$SECURITY" ] || echo "deb $SECURITY $SUITE-security main"
  } > "$BASE.part/etc/apt/sources.list"
  mv "$BASE.part" "$BASE"
  in_root apt-get update -qq
  touch "$PACKAGE_ROOT_READY"
fi
missing=()
for p in man-db systemd; do
  in_root dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing ${missing[*]} in the root"
  in_root apt-get install -qq -y --no-install-recommends "${missing[@]}" >/dev/null
fi

# What each package needs from Debian, fetched now so the test can install without a network.
for deb in "$@"; do
  [ -f "$deb" ] || die "no package at $deb"
  cp "$deb" "$BASE/tmp/"
  name=$(basename "$deb")
  if ! in_root apt-get install -qq -y --download-only "/tmp/$name" >/dev/null; then
    log "package lists are out of date; updating them"
    in_root apt-get update -qq
    in_root apt-get install -qq -y --download-only "/tmp/$name" >/dev/null || die "cannot fetch what $name needs"
  fi
  rm -f "$BASE/tmp/$name"
done
log "ready: $BASE"
