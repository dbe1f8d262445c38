#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  lua5.1 liblua5.1-0-dev luajit
  liblog4cplus-dev libboost-dev
  libpng-dev libtiff-dev libjpeg62-turbo-dev
  libdeflate-dev
  libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  imagemagick libvips-tools valgrind
  libimage-exiftool-perl
  dpkg-dev
  file
  man-db
  groff-base
  bash-completion
  openssh-server
  openssh-client
  parallel
  rsync
  time
  jq
  libtiff-tools
  chromium
  clang
  libclang-rt-14-dev
  llvm
  fonts-dejavu-core
  fonts-dejavu-extra
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
