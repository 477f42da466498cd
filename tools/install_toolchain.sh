#!/usr/bin/env bash
# Installs the C++ toolchain and test libraries from Debian where missing.
set -euo pipefail

apt_packages=(g++ cmake ninja-build libgtest-dev clang-format)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
