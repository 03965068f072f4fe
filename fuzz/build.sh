#!/usr/bin/env bash
# Builds the fuzz targets with clang into build/fuzz (apart from the presets).
#   fuzz/build.sh            configure and build every target
# TQ_JOBS sets the build parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TQ_JOBS:-$(nproc)}
CC=${CC_FUZZ:-clang} CXX=${CXX_FUZZ:-clang++} cmake -S fuzz -B build/fuzz -DCMAKE_BUILD_TYPE=None >/dev/null
cmake --build build/fuzz -j "$jobs"
