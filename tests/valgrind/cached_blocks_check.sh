#!/bin/sh
# cached_blocks_check.sh VALGRIND PROGRAM
#
# The runtime keeps released small instances on per-thread lists for reuse. Under valgrind they
# must not hide mistakes: an instance that leaks is reported with the stack that made it, and
# one read after its last release is an invalid read of a freed block.
set -u
valgrind=$1
program=$2
log=$(mktemp "${TMPDIR:-/tmp}/cached-blocks.XXXXXX") || exit 1
trap 'rm -f "$log"' EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "---- memcheck's report:" >&2
    cat "$log" >&2
    exit 1
}

# The report from the start of the first line matching $1 to the end of that record.
record() {
    awk -v pattern="$1" '
        index($0, pattern) { on = 1 }
        on && /^==[0-9]+== *$/ { exit }
        on { print }' "$log"
}

"$program" reuse || fail "without valgrind the runtime does not reuse a number's block"

run() {
    "$valgrind" --tool=memcheck --quiet --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --error-exitcode=97 --num-callers=20 \
        --log-file="$log" "$program" "$1" >/dev/null 2>&1
    status=$?
    [ "$status" -eq 97 ] || fail "$1: memcheck found nothing (exit status $status)"
}

run leak
[ "$(grep -c 'definitely lost in loss record' "$log")" -eq 1 ] ||
    fail "leak: not exactly one definitely lost block"
record 'definitely lost in loss record' | grep -q 'leakOneNumber' ||
    fail "leak: the lost block is not reported with the stack that made it"

run use-after-release
record 'Invalid read' | grep -q 'readReleasedNumber' ||
    fail "use-after-release: no invalid read in readReleasedNumber"
record 'Invalid read' | grep -q "free'd" ||
    fail "use-after-release: the block read is not reported as freed"
echo "memcheck sees leaked and released instances of cached sizes"
