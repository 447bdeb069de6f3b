#!/bin/sh
# memcheck.sh VALGRIND SUPPRESSIONS PROGRAM [ARGUMENT...]
#
# Runs a test program under valgrind's memcheck, together with the project's own programs it
# starts (the rivarudazo tool); the outside programs the tests start (servers, interpreters,
# browsers, shells) run as they are. Every process logs to a file of its own, so that a report
# never mixes into output a test reads back; the file's name holds the test that was running
# when the process started (RIVA_MEMCHECK_TEST, which the test programs set). The run fails when
# any process reports an error or a definitely or indirectly lost block, and the reports are
# written to standard error, the test program's first.
set -u
valgrind=$1
suppressions=$2
shift 2

logs=$(mktemp -d "${TMPDIR:-/tmp}/memcheck.XXXXXX") || exit 1
trap 'rm -rf "$logs"' EXIT
RIVA_MEMCHECK_TEST=${1##*/}
export RIVA_MEMCHECK_TEST

# Children are skipped by the executable's path; a shell that is skipped runs what it starts
# (chromium, groff, date) untraced as well. --soname-synonyms keeps test programs' own operator
# new, which can fail on purpose, paired with their own operator delete.
"$valgrind" --tool=memcheck --quiet \
    --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=97 \
    --num-callers=40 --suppressions="$suppressions" \
    --soname-synonyms=somalloc=nouserintercepts \
    --trace-children=yes \
    --trace-children-skip='*/sh,*/bash,*/dash,*/python3*,*/redis-server,*/wget,*/chromium*' \
    --log-file="$logs/%p.%q{RIVA_MEMCHECK_TEST}.log" \
    "$@" <&0 &
main=$!
trap 'kill -TERM "$main" 2>/dev/null' TERM INT
status=0
wait "$main" || status=$?

found=0
for log in "$logs/$main".*.log "$logs"/*.log; do
    [ -s "$log" ] || continue
    found=1
    name=${log##*/}
    name=${name%.log}
    pid=${name%%.*}
    if [ "$pid" = "$main" ]; then
        echo "==== memcheck: the test program ($*)" >&2
    else
        echo "==== memcheck: a program started during ${name#*.} (process $pid)" >&2
    fi
    cat "$log" >&2
    rm -f "$log"
done
if [ "$found" -ne 0 ]; then
    echo "==== memcheck found errors or lost blocks (exit status of the test program: $status)" >&2
    [ "$status" -ne 0 ] || status=97
fi
exit "$status"
