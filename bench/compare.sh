#!/usr/bin/env bash
# The whole job side by side with its peers, in one run: defringe against
# `vips copy` and ImageMagick's convert writing the same file with the same
# output settings (PNG zlib level 6; TIFF LZW with the horizontal predictor;
# JPEG quality 92 with full-resolution chroma), for A4 pages at 300 and 600
# dpi, and batches at --jobs 1, 2, 4 and 8 against GNU parallel running
# `vips copy` with as many jobs. Wall time is the best of the runs, which
# interleave the tools; peak memory is the largest resident set of any one
# process of a run (/usr/bin/time %M). Prints figures; asserts nothing.
#
#   bench/compare.sh [--build DIR] [--runs N] [--batch N] [--batch-type png|tif|jpg]
#                    [--dpi "300 600"] [--types "png tif jpg"] [--jobs "1 2 4 8"] [--keep DIR]
#                    [--defringe-args "--register off"]
#   bench/compare.sh --smoke    # each case once on a tiny page; fails when a command fails
#
# Ratios are defringe's figure over the peer's: below 1 means defringe is
# faster (or smaller). mem/2raw is defringe's peak over two raw 24-bit pages.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${BUILD_DIR:-$here/../build}"
runs=3
batch=48
batch_type=png
dpis="300 600"
types="png tif jpg"
jobs_list="1 2 4 8"
smoke=0
keep=""
defringe=""
make_page=""
defringe_args=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --batch) batch="$2"; shift 2 ;;
    --batch-type) batch_type="$2"; shift 2 ;;
    --dpi) dpis="$2"; shift 2 ;;
    --types) types="$2"; shift 2 ;;
    --jobs) jobs_list="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    --defringe) defringe="$2"; shift 2 ;;
    --make-page) make_page="$2"; shift 2 ;;
    --defringe-args) defringe_args="$2"; shift 2 ;;
    --smoke) smoke=1; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
defringe="${defringe:-$build/bin/defringe}"
make_page="${make_page:-$build/bin/bench_make_page}"
if [ "$smoke" = 1 ]; then
  runs=1; batch=4; dpis=300; jobs_list="1 2"
fi

need() {
  command -v "$1" >/dev/null 2>&1 || [ -x "$1" ] || { echo "compare.sh: $1 is missing ($2)" >&2; exit 3; }
}
need "$defringe" "build the project first, or give --build DIR"
need "$make_page" "build the bench_make_page target"
need vips "Debian: libvips-tools"
need parallel "Debian: parallel"
[ -x /usr/bin/time ] || { echo "compare.sh: /usr/bin/time is missing (Debian: time)" >&2; exit 3; }
# ImageMagick itself, not a wrapper in front of it.
magick=""
for c in magick convert-im6.q16 convert; do
  if command -v "$c" >/dev/null 2>&1; then magick="$(command -v "$c")"; break; fi
done
need "$magick" "Debian: imagemagick"

if [ -n "$keep" ]; then
  work="$keep"; mkdir -p "$work"
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/defringe-compare.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
fi

# Output settings of each peer for each type.
vips_target() {  # OUT TYPE
  case "$2" in
    png) echo "$1[compression=6]" ;;
    tif) echo "$1[compression=lzw,predictor=horizontal]" ;;
    jpg) echo "$1[Q=92,subsample-mode=off]" ;;
  esac
}
magick_options() {  # TYPE
  case "$1" in
    png) echo "-define png:compression-level=6" ;;
    tif) echo "-compress LZW -define tiff:predictor=2" ;;
    jpg) echo "-quality 92 -sampling-factor 1x1" ;;
  esac
}

# Runs a command under /usr/bin/time; prints "seconds peakKiB". A failing
# command fails the script with its messages.
measure() {
  local log="$work/time.log" err="$work/err.log" start end
  start=$(date +%s%N)
  if ! /usr/bin/time -f "%M" -o "$log" "$@" >/dev/null 2>"$err"; then
    echo "compare.sh: failed: $*" >&2
    cat "$err" >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 )) $(tail -n 1 "$log")"
}

declare -A best mem
record() {  # KEY "microseconds KiB"
  local us kib
  read -r us kib <<<"$2"
  if [ -z "${best[$1]:-}" ] || [ "$us" -lt "${best[$1]}" ]; then best[$1]=$us; fi
  if [ -z "${mem[$1]:-}" ] || [ "$kib" -gt "${mem[$1]}" ]; then mem[$1]=$kib; fi
}
size_of() { stat -c %s "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
secs() { awk -v u="$1" 'BEGIN { printf "%.3f", u / 1e6 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# --- pages ----------------------------------------------------------------------------------
declare -A raw
for dpi in $dpis; do
  if [ "$smoke" = 1 ]; then
    size=(160 240)
  else
    size=($(awk -v d="$dpi" 'BEGIN { printf "%d %d", int(8.27 * d), int(11.69 * d) }'))
  fi
  raw[$dpi]=$(( size[0] * size[1] * 3 ))
  [ -f "$work/page-$dpi.png" ] || "$make_page" "$dpi" "$work/page-$dpi.png" "${size[@]}"
  for t in $types $batch_type; do
    page="$work/page-$dpi.$t"
    # The JPEG and TIFF pages as scanners and most programs write them: JPEG
    # with standard tables and no restart markers (which defringe's own
    # writer adds, and its reader uses to decode on several threads), TIFF
    # in strips of 128 rows (a megabyte or two each, where defringe writes
    # 256 KiB).
    if { [ "$t" = jpg ] || [ "$t" = tif ]; } && [ ! -f "$page" ]; then
      vips copy "$work/page-$dpi.png" "$(vips_target "$page" "$t")"
    fi
    [ -f "$page" ] || "$make_page" "$dpi" "$page" "${size[@]}"
  done
done

# --- single pages -----------------------------------------------------------------------------
echo "defringe $("$defringe" --version 2>/dev/null | head -n 1); $(vips --version); $("$magick" -version | head -n 1)"
echo "$(nproc) CPUs; best of $runs runs, tools interleaved; defringe ${defringe_args:-with its defaults}"
echo
for dpi in $dpis; do
  for t in $types; do
    in="$work/page-$dpi.$t"
    for r in $(seq "$runs"); do
      rm -f "$work/out-d.$t" "$work/out-v.$t" "$work/out-m.$t"
      # shellcheck disable=SC2086
      record "d $dpi $t" "$(measure "$defringe" -q -j 1 $defringe_args "$in" "$work/out-d.$t")"
      record "v $dpi $t" "$(measure vips copy "$in" "$(vips_target "$work/out-v.$t" "$t")")"
      # shellcheck disable=SC2046
      record "m $dpi $t" "$(measure "$magick" "$in" $(magick_options "$t") "$work/out-m.$t")"
    done
    best["sd $dpi $t"]=$(size_of "$work/out-d.$t")
    best["sv $dpi $t"]=$(size_of "$work/out-v.$t")
    best["sm $dpi $t"]=$(size_of "$work/out-m.$t")
    # vips writing defringe's own pixels: the same picture, the same settings.
    vips copy "$work/out-d.$t" "$(vips_target "$work/out-vd.$t" "$t")"
    best["svd $dpi $t"]=$(size_of "$work/out-vd.$t")
  done
done

printf '%-10s | %9s %9s %6s %9s %6s | %8s %8s %8s %7s | %10s %10s %6s %10s %6s %10s %6s\n' \
  "page" "defringe" "vips" "ratio" "convert" "ratio" "MiB" "vips" "convert" "mem/2raw" \
  "bytes" "vips" "ratio" "convert" "ratio" "vips same" "ratio"
for dpi in $dpis; do
  for t in $types; do
    d=${best["d $dpi $t"]}; v=${best["v $dpi $t"]}; m=${best["m $dpi $t"]}
    sd=${best["sd $dpi $t"]}; sv=${best["sv $dpi $t"]}; sm=${best["sm $dpi $t"]}; svd=${best["svd $dpi $t"]}
    printf '%-10s | %9s %9s %6s %9s %6s | %8s %8s %8s %7s | %10s %10s %6s %10s %6s %10s %6s\n' \
      "$t $dpi" "$(secs "$d")" "$(secs "$v")" "$(ratio "$d" "$v")" "$(secs "$m")" "$(ratio "$d" "$m")" \
      "$(mib "${mem["d $dpi $t"]}")" "$(mib "${mem["v $dpi $t"]}")" "$(mib "${mem["m $dpi $t"]}")" \
      "$(ratio "$(( ${mem["d $dpi $t"]} * 1024 ))" "$(( 2 * ${raw[$dpi]} ))")" \
      "$sd" "$sv" "$(ratio "$sd" "$sv")" "$sm" "$(ratio "$sd" "$sm")" "$svd" "$(ratio "$sd" "$svd")"
  done
done
echo "(seconds: wall, best run; MiB: peak resident set; bytes: output file;"
echo " vips same: vips copy of defringe's output, the same pixels with vips' settings)"

# --- batches ----------------------------------------------------------------------------------
bdpi=${dpis%% *}
mkdir -p "$work/batch-in"
for i in $(seq -w "$batch"); do
  ln -f "$work/page-$bdpi.$batch_type" "$work/batch-in/p$i.$batch_type"
done
echo
for r in $(seq "$runs"); do
  for j in $jobs_list; do
    rm -rf "$work/batch-d" "$work/batch-v"
    mkdir -p "$work/batch-v"
    # shellcheck disable=SC2086
    record "bd $j" "$(measure "$defringe" -q -j "$j" $defringe_args -o "$work/batch-d" "$work"/batch-in/*."$batch_type")"
    record "bv $j" "$(measure parallel -j "$j" vips copy {} "$(vips_target "$work/batch-v/{/.}.$batch_type" "$batch_type")" \
      ::: "$work"/batch-in/*."$batch_type")"
    n=$(find "$work/batch-d" "$work/batch-v" -type f | wc -l)
    [ "$n" -eq $(( 2 * batch )) ] || { echo "compare.sh: a batch wrote $n of $(( 2 * batch )) files" >&2; exit 1; }
  done
done
printf '%-22s | %9s %9s %6s | %9s %9s %6s | %8s %8s\n' \
  "batch ($batch x $batch_type $bdpi)" "defringe" "parallel" "ratio" "pages/s" "pages/s" "ratio" "MiB" "vips"
for j in $jobs_list; do
  d=${best["bd $j"]}; v=${best["bv $j"]}
  printf '%-22s | %9s %9s %6s | %9s %9s %6s | %8s %8s\n' \
    "--jobs $j" "$(secs "$d")" "$(secs "$v")" "$(ratio "$d" "$v")" \
    "$(awk -v n="$batch" -v u="$d" 'BEGIN { printf "%.2f", n * 1e6 / u }')" \
    "$(awk -v n="$batch" -v u="$v" 'BEGIN { printf "%.2f", n * 1e6 / u }')" \
    "$(ratio "$v" "$d")" "$(mib "${mem["bd $j"]}")" "$(mib "${mem["bv $j"]}")"
done
echo "(pages/s ratio: defringe's rate over parallel's; MiB: the largest process)"
