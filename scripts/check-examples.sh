#!/usr/bin/env bash
# Installs the build in $1 (default build/) into a scratch prefix, builds a
# small outside project against it with CMake (find_package) and with
# pkg-config, and runs the built examples against the virtual chip.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "install: cmake --install into $work/prefix"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libstrix.so' | head -n 1)")

echo "outside project: find_package(strix CONFIG)"
cmake -S tests/install -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer_cpp"
LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer_c"

echo "outside project: pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 tests/install/consumer.cpp -o "$work/consumer_pc" $(pkg-config --cflags --libs strix)
# shellcheck disable=SC2046
gcc tests/install/consumer.c -o "$work/consumer_pc_c" $(pkg-config --cflags --libs strix)
LD_LIBRARY_PATH="$libdir" "$work/consumer_pc" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/consumer_pc_c" >/dev/null

if [ -x "$root/scripts/run-examples.sh" ]; then
  "$root/scripts/run-examples.sh" "$build"
fi
echo "examples and installed package: ok"
