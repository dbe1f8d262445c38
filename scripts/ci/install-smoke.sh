#!/usr/bin/env bash
# Install smoke test, as a packager and an integrator meet the project:
#   scripts/ci/install-smoke.sh [BUILD_DIR]
# 1. stages an install of BUILD_DIR (DESTDIR), builds both minimal hosts
#    against it (pkg-config, find_package) and runs them;
# 2. runs the staged defringe and kelhost, and the examples with the stock
#    interpreters, from a folder of their own on the sample page;
# 3. configures a system build (prefix /usr, no run paths), makes the Debian
#    package with cpack, lists it (dpkg-deb -c, -f Depends), runs its tools
#    from the unpacked tree, shows the SONAMEs and renders the man pages.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
work="$build/install-smoke"
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
rm -rf "$work"
mkdir -p "$work"

section() { printf '\n== %s\n' "$*"; }
interpreters=()
for i in lua5.1 luajit; do
  if command -v "$i" >/dev/null; then interpreters+=("$(command -v "$i")"); fi
done
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
cxxflags=$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt")
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")

section "staged install: DESTDIR=$work/destdir, prefix $prefix"
DESTDIR="$work/destdir" cmake --install "$build" >"$work/install.log"
stage="$work/destdir$prefix"
(cd "$stage" && find . -type f -o -type l | sort)

section "minimal host with pkg-config"
# shellcheck disable=SC2086
sh tests/Install/pkgconfig-host.sh "$stage" "$work/pkgconfig-host" pkg-config "$cxx" $cxxflags
section "minimal host with find_package(kel)"
sh tests/Install/find-package-host.sh "$stage" "$work/find-package-host" cmake "$generator" \
  "$cxx" "$cxxflags"

section "installed tools from another folder"
sh tests/Install/tools-elsewhere.sh "$stage" "$work/elsewhere" "${interpreters[@]}"

section "SONAMEs and run paths of the staged install"
for f in "$stage"/lib*/libkel*.so.*.* "$stage"/lib*/kel/plugins/*.so "$stage"/lib*/lua/5.1/*.so \
         "$stage"/bin/*; do
  echo "${f#"$stage"/}:"
  readelf -d "$f" | grep -E 'SONAME|RUNPATH|RPATH|NEEDED.*libkel' || true
done

section "Debian package"
deb_build="$work/deb-build"
cmake -S "$root" -B "$deb_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCHMARKS=OFF \
  >"$work/deb-configure.log" || { cat "$work/deb-configure.log"; exit 1; }
cmake --build "$deb_build" --parallel "$jobs" >"$work/deb-build.log" ||
  { tail -50 "$work/deb-build.log"; exit 1; }
(cd "$deb_build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$deb_build"/*.deb)
echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"
section "dpkg-deb -f Depends"
dpkg-deb -f "$deb" Depends
dpkg-deb -f "$deb" Recommends Suggests
section "dpkg-deb -c"
dpkg-deb -c "$deb"

# What the package must carry, where Debian looks for it.
multiarch=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$deb_build/CMakeCache.txt")
contents=$(dpkg-deb -c "$deb")
for path in usr/bin/defringe usr/bin/kelhost usr/bin/kelcancel \
            "usr/$multiarch/libkelbitmap.so.1" "usr/$multiarch/libkellog.so.1" \
            "usr/$multiarch/kel/plugins/libFringeRemoval.so" \
            "usr/$multiarch/lua/5.1/kelbitmap.so" "usr/$multiarch/pkgconfig/kel.pc" \
            "usr/$multiarch/cmake/kel/kelConfig.cmake" usr/include/kel/LBitmap.h \
            usr/share/man/man1/defringe.1.gz usr/share/man/man1/kelhost.1.gz \
            usr/share/man/man1/kelcancel.1.gz usr/share/bash-completion/completions/defringe \
            usr/share/doc/defringe/copyright; do
  grep -q " \./$path\( \|$\)" <<<"$contents" || { echo "missing from the package: $path"; exit 1; }
done
for library in liblua5.1-0 liblog4cplus libpng16-16 libtiff libjpeg62-turbo; do
  dpkg-deb -f "$deb" Depends | grep -q "$library" || { echo "Depends lacks $library"; exit 1; }
done

section "the package's files, unpacked and run (no run paths: LD_LIBRARY_PATH)"
unpacked="$work/unpacked"
dpkg-deb -x "$deb" "$unpacked"
for f in "$unpacked/usr/$multiarch"/libkel*.so.*.*; do
  echo "${f#"$unpacked"/}:"
  readelf -d "$f" | grep -E 'SONAME|RUNPATH|RPATH' || true
done
if readelf -d "$unpacked"/usr/bin/* "$unpacked/usr/$multiarch"/lib*.so.*.* \
     "$unpacked/usr/$multiarch"/kel/plugins/*.so "$unpacked/usr/$multiarch"/lua/5.1/*.so |
     grep -qE 'RUNPATH|RPATH'; then
  echo "the package's files carry run paths"; exit 1
fi
LD_LIBRARY_PATH="$unpacked/usr/$multiarch" sh tests/Install/tools-elsewhere.sh "$unpacked/usr" \
  "$work/unpacked-elsewhere" "${interpreters[@]}"

section "man -l"
for page in defringe kelhost kelcancel; do
  # man's own complaints (an unset locale, say) are shown, not fatal; the
  # roff itself is checked for warnings by the Packaging.ManPagesRender test.
  MANWIDTH=80 man -l "$unpacked/usr/share/man/man1/$page.1.gz" \
    >"$work/$page.txt" 2>"$work/$page.err" || { cat "$work/$page.err"; exit 1; }
  cat "$work/$page.err"
  grep -q '^NAME' "$work/$page.txt" || { echo "man -l $page.1.gz rendered nothing"; exit 1; }
  head -n 8 "$work/$page.txt"
  echo "   ... ($(wc -l <"$work/$page.txt") lines)"
done
section "install smoke test passed"
