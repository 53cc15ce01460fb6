#!/usr/bin/env bash
# Everything the package test needs, made before it runs: the package of this version and one
# labelled as the older version it upgrades from (scripts/package), and a minimal root of each
# Debian release the test installs into (12 and 13) with what they depend on (prepare_root.sh).
# Cached: a second run takes seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
root=$(cd "$here/../.." && pwd)
current=$("$root/scripts/package" --no-setup)
older=$("$root/scripts/package" --no-setup --version "$PACKAGE_OLD_VERSION")
for release in "${PACKAGE_RELEASES[@]}"; do
  "$here/prepare_root.sh" --debian "$release" "$current" "$older"
done
