#!/bin/sh
# Installs a built tree into a temporary prefix, then builds and runs the consumer program
# against that copy twice: through find_package(RivArudazo) and through pkg-config.
#
# usage: check.sh BUILD_DIR LIBDIR CMAKE C_COMPILER [C_FLAGS [TOOLCHAIN_FILE [EMULATOR...]]]
#   LIBDIR is the install's library directory under the prefix (CMAKE_INSTALL_LIBDIR); C_FLAGS
#   go to the consumer's compiles and links (the sanitizer flags of a sanitized build). A cross
#   build gives its toolchain file, for the consumer's configuration, and its emulator's command,
#   which runs the consumer (qemu in user mode).
set -eu
build=$1 libdir=$2 cmake=$3 cc=$4 flags=${5:-} toolchain=${6:-}
shift $(($# < 6 ? $# : 6))
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/riva-consumer.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "cmake-consumer: $*" >&2
    exit 1
}

# loaded_libraries [EMULATOR...] PROGRAM: the shared libraries the program loads, as ldd lists
# them (the dynamic loader lists them instead of running the program when
# LD_TRACE_LOADED_OBJECTS is set). Under the emulator the variable must reach the program only,
# not the emulator's own loader: qemu's QEMU_SET_ENV does that.
loaded_libraries() {
    if [ $# -gt 1 ]; then
        QEMU_SET_ENV=LD_TRACE_LOADED_OBJECTS=1 "$@"
    else
        LD_TRACE_LOADED_OBJECTS=1 "$@"
    fi
}

# What the consumer prints: a packet's live frame and the CRC-16 of "123456789".
expected='frame AA 10 00 11 7E 10 00 01 01 4E 00 00 00 00 00 7F
crc16 906E'

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
    fail "cmake --install failed: $(cat "$work/install.log")"

# The CMake package, and no other copy that the machine may have.
"$cmake" -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" 2>&1 ||
    fail "configuring the consumer failed: $(cat "$work/configure.log")"
grep -q "^RivArudazo_DIR:PATH=$prefix/$libdir/cmake/RivArudazo\$" "$work/cmake/CMakeCache.txt" ||
    fail "find_package found $(grep '^RivArudazo_DIR' "$work/cmake/CMakeCache.txt")"
"$cmake" --build "$work/cmake" >"$work/build.log" 2>&1 ||
    fail "building the consumer failed: $(cat "$work/build.log")"
out=$("$@" "$work/cmake/consumer") || fail "the consumer built with the package failed"
[ "$out" = "$expected" ] || fail "the consumer built with the package printed: $out"
loaded_libraries "$@" "$work/cmake/consumer" | grep -q "$prefix/$libdir/libRivArudazo.so.0 " ||
    fail "the consumer built with the package does not run with the installed library"

# The pkg-config files from the same prefix.
pcflags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs libRivArudazo) ||
    fail "pkg-config does not know libRivArudazo"
case "$pcflags" in
*"/include/RivArudazo"*"-lRivArudazo"*"-lZel"*) ;;
*) fail "pkg-config --cflags --libs libRivArudazo gave: $pcflags" ;;
esac
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c99 $flags "$here/main.c" $pcflags -Wl,-rpath,"$prefix/$libdir" -o "$work/pc-consumer" ||
    fail "building the consumer with pkg-config's flags failed"
out=$("$@" "$work/pc-consumer") || fail "the consumer built with pkg-config failed"
[ "$out" = "$expected" ] || fail "the consumer built with pkg-config printed: $out"
echo "cmake-consumer: ok"
