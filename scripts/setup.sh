#!/usr/bin/env bash
# Installs what building and testing strix needs on Debian 12 (run as root or
# with sudo available). Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and its runtimes for the fuzzers, the armhf cross compiler and
# qemu-user for the 32-bit Arm run; cpp-httplib for the tool's view command,
# and Chromium, its driver and Selenium for the view's browser test.
packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          python3-venv python3-dev clang libclang-rt-14-dev llvm g++-arm-linux-gnueabihf qemu-user
          libcpp-httplib-dev chromium chromium-driver python3-selenium)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Python module and its tests live in a virtual environment of their own.
if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
.venv/bin/python -m pip install -q "pybind11>=3" "scikit-build-core>=0.10" pytest >/dev/null
