#!/usr/bin/env bash
# Renders the quality benchmark's test page at 1200 dpi with ImageMagick and
# the DejaVu fonts (Debian: imagemagick, fonts-dejavu-core, fonts-dejavu-extra):
# text in seven faces at 6 to 14 pt, coloured text and lines, a table frame, a
# photo-like patch and a logo, on white. The benchmark simulates scans of it at
# 200, 300 and 600 dpi; it is its own ground truth.
#   bench/quality/render-page.sh OUT.png
set -euo pipefail
out="${1:?usage: render-page.sh OUT.png}"
convert=$(command -v convert || command -v magick)

W=4200; H=7200                     # 3.5 x 6 inches at 1200 dpi
px() { echo $(( $1 * 1200 / 72 )); }  # points to pixels
args=(-size ${W}x${H} xc:white -density 1200 -units PixelsPerInch -fill black)
faces=(DejaVu-Sans DejaVu-Serif DejaVu-Sans-Mono DejaVu-Sans-Condensed DejaVu-Serif-Italic DejaVu-Sans-Bold
       DejaVu-Serif-Condensed)
sizes=(6 8 10 12 14)
text="The quick brown fox jumps over the lazy dog 0123456789 Hamburgefonstiv"
y=150
for i in "${!faces[@]}"; do
  for j in 0 2; do
    size=${sizes[$(( (i + j) % 5 ))]}
    y=$(( y + $(px $size) * 3 / 2 ))
    args+=(-font "${faces[$i]}" -pointsize "$size" -annotate "+120+$y" "$text")
  done
done
# Coloured text: must keep its colour.
y=$(( y + 260 ))
args+=(-font DejaVu-Sans -pointsize 10 -fill '#c8102e' -annotate "+120+$y" "Red text stays red, 0123456789")
y=$(( y + 230 ))
args+=(-fill '#0033a0' -annotate "+120+$y" "Blue text stays blue, 0123456789")
y=$(( y + 230 ))
args+=(-fill '#5a2d0c' -pointsize 8 -annotate "+120+$y" "Dark brown small text, a signature colour")
# Coloured and black rules: 0.15 mm and 0.3 mm wide.
y=$(( y + 120 ))
args+=(-stroke '#d00000' -strokewidth 7 -draw "line 120,$y 4000,$y")
args+=(-stroke '#0050d0' -strokewidth 14 -draw "line 120,$(( y + 90 )) 4000,$(( y + 90 ))")
args+=(-stroke '#008000' -strokewidth 7 -draw "line 120,$(( y + 170 )) 4000,$(( y + 400 ))")
args+=(-stroke black -strokewidth 7 -fill none -draw "rectangle 120,$(( y + 480 )) 1900,$(( y + 1500 ))")
args+=(-draw "line 1000,$(( y + 480 )) 1000,$(( y + 1500 ))" -draw "line 120,$(( y + 990 )) 1900,$(( y + 990 ))")
args+=(-stroke none -fill black -font DejaVu-Sans -pointsize 9 -annotate "+200+$(( y + 800 ))" "Cell A1"
       -annotate "+1080+$(( y + 800 ))" "Cell B1" -annotate "+200+$(( y + 1300 ))" "Cell A2")
# A logo: three coloured discs and a dark ring.
cy=$(( y + 1000 )); 
args+=(-fill '#e03030' -draw "circle 2500,$cy 2500,$(( cy - 380 ))")
args+=(-fill '#f0b020' -draw "circle 3000,$cy 3000,$(( cy - 380 ))")
args+=(-fill '#2050c0' -draw "circle 3500,$cy 3500,$(( cy - 380 ))")
args+=(-fill none -stroke '#202020' -strokewidth 10 -draw "circle 3000,$cy 3000,$(( cy - 470 ))" -stroke none)
py=$(( y + 1650 ))
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The photo: a seeded fractal, smoothed, as coloured as a snapshot.
"$convert" -seed 4242 -size 900x$(( (H - py - 100) / 2 )) plasma:fractal -blur 0x2 -resize 200% -modulate 100,160 "$tmp/photo.png"
"$convert" "${args[@]}" "$tmp/photo.png" -geometry "+120+$py" -composite \
  -type TrueColor -depth 8 -define png:color-type=2 "$out"
