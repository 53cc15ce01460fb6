# Shared by the package test and its preparation.
# shellcheck shell=bash
PACKAGE_CACHE="${TIDEWARDEN_CACHE:-/var/cache/tidewarden}"
# The minimal Debian 12 the package is installed into (prepare_root.sh makes it).
PACKAGE_ROOT="$PACKAGE_CACHE/debian12-root"
# Written when the root is whole (beside it, so the root holds nothing of ours).
PACKAGE_ROOT_READY="$PACKAGE_CACHE/debian12-root.ready"
# The version of the package that the test upgrades from: the same build, packaged as older.
PACKAGE_OLD_VERSION=0.1.7
