#!/usr/bin/env bash
# Static analysis of the sources that ship (plug-in, host, readers, command and
# Python module; not the tests): clang-tidy with the checks of .clang-tidy and
# cppcheck. Any finding fails the run; a false positive is suppressed where it
# is, with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${LINT_BUILD:-build-lint}"
jobs="$(nproc)"
failed=0

echo "== configure $dir (compile commands)"
cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=Debug \
  -DVR8PDF_TESTS=OFF -DVR8PDF_BENCH=OFF -DVR8PDF_FUZZ=OFF -DVR8PDF_PYTHON=ON \
  -DVR8PDF_SANITIZE=OFF -DVR8PDF_TSAN=OFF >/dev/null

echo "== clang-tidy"
# Both tools run, so that one run shows every finding.
# Only the project's own sources, nothing the build folder holds; .clang-tidy
# makes every warning an error.
run-clang-tidy-14 -quiet -j "$jobs" -p "$dir" \
  "^$PWD/(cli|command|core|encode|host|pdf|pixels|plugin|python|readers|security)/" \
  >"$dir/clang-tidy.log" 2>&1 || {
  sed 's/\x1b\[[0-9;]*m//g' "$dir/clang-tidy.log" | grep -E -A3 '(warning|error):' >&2 ||
    cat "$dir/clang-tidy.log" >&2
  echo "clang-tidy found problems (all of them in $dir/clang-tidy.log)" >&2
  failed=1
}

echo "== cppcheck"
mkdir -p "$dir/cppcheck"
cppcheck --project="$dir/compile_commands.json" --cppcheck-build-dir="$dir/cppcheck" \
  -j "$jobs" --quiet --error-exitcode=1 --inline-suppr \
  --enable=warning,performance,portability --suppress=missingIncludeSystem \
  -i "$PWD/$dir" --template='{file}:{line}:{column}: {severity}: {message} [{id}]' || failed=1
[ "$failed" -eq 0 ] || exit 1
echo "== lint passed"
