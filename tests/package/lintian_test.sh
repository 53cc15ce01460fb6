#!/usr/bin/env bash
# lintian on the package: no error, and no warning but those docs/packaging.md
# explains (listed here).
#
#   lintian_test.sh PACKAGE_DIR VERSION
set -euo pipefail
deb="$1/tidewarden_${2}_$(dpkg --print-architecture).deb"
if [ ! -f "$deb" ]; then
  [ "${TIDEWARDEN_PACKAGE_REQUIRED:-0}" = 1 ] && { echo "lintian test: no package at $deb" >&2; exit 1; }
  echo "lintian test: skipped: no package at $deb; run tests/package/prepare.sh" >&2
  exit 77
fi
explained=(
)
out=$(lintian --no-cfg --display-level ">=warning" "$deb" 2>&1) || true
printf '%s\n' "$out"
status=0
while IFS= read -r line; do
  case "$line" in
    E:*) echo "lintian test: error: $line" >&2; status=1 ;;
    W:*)
      tag=$(awk '{print $3}' <<<"$line")
      if ! printf '%s\n' "${explained[@]}" | grep -qx -- "$tag"; then
        echo "lintian test: warning not explained in docs/packaging.md: $line" >&2
        status=1
      fi ;;
  esac
done <<<"$out"
exit "$status"
