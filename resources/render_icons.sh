#!/bin/sh
# Renders the programs' window icons from their SVG sources into the PNGs
# committed beside them (gdk-pixbuf-thumbnailer, Debian libgdk-pixbuf2.0-bin,
# with the SVG loader of librsvg2-common). Run after changing an SVG.
set -eu
cd "$(dirname "$0")"
for icon in arkemdcfg arkemdmon; do
  gdk-pixbuf-thumbnailer -s 64 "$icon.svg" "$icon.png"
done
