#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need, and puts the
# ONNX Runtime shared library (from the npm package onnxruntime-node) into the build's
# model-runtime folder. Quick when everything is already there.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-"$here/build"}
ort_version=1.31.1

packages=(
  build-essential cmake ninja-build ccache pkg-config git libpng-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 zlib1g-dev libdeflate-dev libssl-dev libcurl4-openssl-dev
  libopencv-dev libtesseract-dev libleptonica-dev tesseract-ocr tesseract-ocr-eng
  libgtk-3-dev libwebkit2gtk-4.1-dev gstreamer1.0-libav gstreamer1.0-plugins-good
  nlohmann-json3-dev libyaml-cpp-dev libpcre2-dev libpugixml-dev libfmt-dev libbrotli-dev brotli libicu-dev
  libsmali-java dexdump enjarify libkxml2-java default-jdk-headless
  adb xvfb xauth dbus dbus-x11 webkit2gtk-driver at-spi2-core gir1.2-atspi-2.0 python3-gi x11-utils locales fonts-dejavu-core
  python3 python3-numpy python3-pil python3-onnx ffmpeg openssl curl ca-certificates
  xdg-utils imagemagick
  e2fsprogs mount
  clang-19 libclang-rt-19-dev
)
# npm fetches ONNX Runtime; a machine that already has Node.js keeps its own.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

# Page tests pin en_US.UTF-8.
if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" sed -i 's/^# *en_US.UTF-8 UTF-8/en_US.UTF-8 UTF-8/' /etc/locale.gen
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

# The page tests' DOM (jsdom), exactly as the lock file pins it.
if [ ! -f "$here/tests/frontend/node_modules/jsdom/package.json" ]; then
  (cd "$here/tests/frontend" && npm ci --no-audit --no-fund >/dev/null)
fi

# ONNX Runtime: the npm package's install script downloads from elsewhere, so skip it and
# take the shared library the package itself carries.
model_dir="$build_dir/model-runtime"
if [ ! -s "$model_dir/libonnxruntime.so" ]; then
  mkdir -p "$model_dir"
  cache="$here/.cache/onnxruntime-node-$ort_version"
  if [ ! -s "$cache/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1" ]; then
    mkdir -p "$cache"
    (cd "$cache" && npm install --no-save --no-audit --no-fund --ignore-scripts \
      "onnxruntime-node@$ort_version" >/dev/null)
  fi
  lib=$(ls "$cache"/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1* | head -n1)
  cp "$lib" "$model_dir/libonnxruntime.so.tmp"
  mv "$model_dir/libonnxruntime.so.tmp" "$model_dir/libonnxruntime.so"
  echo "$ort_version" > "$model_dir/ONNXRUNTIME_VERSION"
fi
