#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# without recovery: the first finding fails its test.
#
# The stock interpreters (lua5.1, luajit) are not built with the sanitizer, so
# the tests run them through wrappers that preload the ASan runtime, which must
# come first in the process, and libstdc++, whose __cxa_throw the runtime must
# find when it starts (the C interpreters load it only with a module); their
# own leaks are not ours to report. Tests that
# cannot run under ASan carry a CTest label and are left out: no-asan (runs
# under RLIMIT_AS, which the shadow memory cannot live with) and valgrind.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${SANITIZE_BUILD_DIR:-build-sanitize}"
jobs="${JOBS:-$(nproc)}"
cxx="${CXX:-c++}"
libasan="$("$cxx" -print-file-name=libasan.so)"
libstdcxx="$("$cxx" -print-file-name=libstdc++.so.6)"
if [ ! -e "$libasan" ]; then
    echo "sanitize.sh: no libasan.so for $cxx" >&2
    exit 1
fi

mkdir -p "$build/sanitize-bin"
build="$(cd "$build" && pwd)"
interpreters=()
for interpreter in lua5.1 luajit; do
    real="$(command -v "$interpreter" || true)"
    [ -n "$real" ] || continue
    wrapper="$build/sanitize-bin/$interpreter"
    cat > "$wrapper" <<WRAPPER
#!/bin/sh
LD_PRELOAD="$libasan:$libstdcxx\${LD_PRELOAD:+:\$LD_PRELOAD}" ASAN_OPTIONS="detect_leaks=0:\${ASAN_OPTIONS:-}" exec "$real" "\$@"
WRAPPER
    chmod +x "$wrapper"
    id="$(printf '%s' "$interpreter" | tr -c 'A-Za-z0-9_' '_')"
    interpreters+=("-DKEL_${id}_EXECUTABLE=$wrapper")
done

flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
    -DKEL_BUILD_BENCHMARKS=OFF \
    "${interpreters[@]}"
cmake --build "$build" --parallel "$jobs"

# allocator_may_return_null: the tests of exhausted memory expect std::bad_alloc.
# A small quarantine of freed blocks (use after free is still caught for the
# latest 16 MB): the tests that watch resident memory stay meaningful.
export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1:quarantine_size_mb=16:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Discovered GoogleTest cases share their executable's labels; the cases
# that lower RLIMIT_AS in-process among cases that need not (one per plug-in)
# are named here.
in_process_limits='^(FringeRemoval|ChannelRegistration)PluginTest\.ExhaustedMemoryEndsInAFailAndTheStateGoesOn$'
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 \
    -LE 'no-asan|valgrind' -E "$in_process_limits"
