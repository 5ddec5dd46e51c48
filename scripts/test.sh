#!/bin/sh
# Installs what is missing, builds the test build (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs the whole test suite.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build="$root/build-test"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600

# The protocol stress run: random client behaviour from a fresh seed against the daemon on the
# drive simulator, for a bounded time (VZ_STRESS_SECONDS=0 skips it). A failure prints the seed.
stress_seconds=${VZ_STRESS_SECONDS:-30}
if [ "$stress_seconds" -gt 0 ]; then
  "$build/bin/protocol_chaos" --seconds "$stress_seconds" --clients 6
fi

# The Debian packages, built from a release build of the same tree, and their contents checked.
"$root/scripts/package.sh"
"$root/scripts/check-package.sh"

# The fuzz targets of the request parser, the tool output parsers, the command-line decoder and the
# configuration line parser, each for a bounded time,
# when clang can build them (VZ_FUZZ_SECONDS=0 skips them).
fuzz_seconds=${VZ_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ] && command -v clang++ >/dev/null 2>&1; then
  fuzz="$root/build-fuzz"
  CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz" -G Ninja -DVZ_FUZZ=ON >/dev/null
  cmake --build "$fuzz" --target http_request_fuzz
  corpus="$fuzz/http-request-corpus"
  mkdir -p "$corpus"
  "$fuzz/bin/http_request_fuzz" -max_total_time="$fuzz_seconds" "$corpus" \
    "$root/tests/fuzz/corpus"
  # The tool output parsers, seeded with the recorded output of the real tools.
  cmake --build "$fuzz" --target tool_output_fuzz
  corpus="$fuzz/tool-output-corpus"
  mkdir -p "$corpus"
  "$fuzz/bin/tool_output_fuzz" -max_total_time="$fuzz_seconds" "$corpus" \
    "$root/tests/fixtures/real-output"
  # The command-line decoder with the coding of names, and the configuration line parser.
  for target in command_line config_line; do
    cmake --build "$fuzz" --target "${target}_fuzz"
    corpus="$fuzz/$target-corpus"
    mkdir -p "$corpus"
    "$fuzz/bin/${target}_fuzz" -max_total_time="$fuzz_seconds" "$corpus" \
      "$root/tests/fuzz/$(echo "$target" | tr _ -)-corpus"
  done
fi
