#!/bin/sh
# make_icons.sh LOGO OUTDIR: the app icon at every hicolor size, OUTDIR/NxN/apps/tidewarden.png:
# the logo mark on the editor's navy logo tile (corners a quarter of the side, the mark 26/36 of
# it wide), drawn at 512 pixels and scaled down. Metadata is stripped so builds are reproducible.
set -eu
logo=$1
out=$2
mkdir -p "$out"
big="$out/tile-512.png"
convert -size 512x512 xc:none -fill '#081832' -draw 'roundrectangle 0,0 511,511 128,128' \
  \( "$logo" -resize 370x370 \) -gravity center -composite -strip "$big"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$out/${size}x${size}/apps"
  convert "$big" -resize "${size}x${size}" -strip -define png:exclude-chunks=date,time \
    "$out/${size}x${size}/apps/tidewarden.png"
done
rm -f "$big"
