#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes of it
# with the checkout's .clang-format. Fix with:
#   git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format-14 -i
# The .inc files (a generated table, kernels included inside a namespace) stay
# as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== clang-format"
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format-14 --dry-run -Werror
echo "== formatting passed"
