#!/usr/bin/env bash
# Builds the libquorvel wheel (the module, its stub package and the exporter) into the
# folder given, dist/ by default. The image's build stage (deploy/Dockerfile) and the
# tests both build it with this script. Needs a C++ compiler, Python 3.11 and PyPI.
#   scripts/build-wheel.sh [OUTDIR]        PYTHON=... picks the interpreter
set -euo pipefail
outdir=$(realpath -m "${1:-dist}")
cd "$(dirname "$0")/.."
"${PYTHON:-python3}" -m pip wheel --no-deps --disable-pip-version-check -q \
  --wheel-dir "$outdir" .
ls "$outdir"/libquorvel-*.whl
