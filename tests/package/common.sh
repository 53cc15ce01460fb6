# Shared by the package test and its preparation.
# shellcheck shell=bash
PACKAGE_CACHE="${TIDEWARDEN_CACHE:-/var/cache/tidewarden}"
# The version of the package that the test upgrades from: the same build, packaged as older.
PACKAGE_OLD_VERSION=0.1.7
# The Debian releases the package is installed into, each a minimal root of its own.
PACKAGE_RELEASES=(12 13)

# package_release 12|13 (or bookworm|trixie): the release the package test uses and where its
# root is. Sets
#   DEBIAN_RELEASE      12 or 13
#   DEBIAN_SUITE        bookworm or trixie
#   DEBIAN_NAME         "Debian 12" or "Debian 13", for messages
#   PACKAGE_ROOT        the minimal root (prepare_root.sh makes it)
#   PACKAGE_ROOT_READY  written when the root is whole (beside it, so the root holds nothing of ours)
#   PACKAGE_ROOT_LOG    debootstrap's output when the root was made
package_release() {
  case "$1" in
    12 | bookworm) DEBIAN_RELEASE=12 DEBIAN_SUITE=bookworm ;;
    13 | trixie) DEBIAN_RELEASE=13 DEBIAN_SUITE=trixie ;;
    *) printf 'unknown Debian release "%s" (12 or 13)\n' "$1" >&2; return 1 ;;
  esac
  DEBIAN_NAME="Debian $DEBIAN_RELEASE"
  PACKAGE_ROOT="$PACKAGE_CACHE/debian$DEBIAN_RELEASE-root"
  PACKAGE_ROOT_READY="$PACKAGE_ROOT.ready"
  if [ "$DEBIAN_RELEASE" = 12 ]; then
    PACKAGE_ROOT_LOG="$PACKAGE_CACHE/debootstrap.log"  # where it has always been
  else
    PACKAGE_ROOT_LOG="$PACKAGE_CACHE/debian$DEBIAN_RELEASE-debootstrap.log"
  fi
}
# Debian 12 unless TIDEWARDEN_PACKAGE_DEBIAN names another release; the scripts take an argument
# that overrides it.
package_release "${TIDEWARDEN_PACKAGE_DEBIAN:-12}"
