#!/bin/sh
# side_by_side.sh <copies> <program> [arguments...]
# Runs <copies> copies of a test program at the same time, as several runs on
# one loaded machine would: the copies crowd each other's threads, which
# changes how the processing threads of the programs they start interleave.
# Fails when any copy fails, and then shows that copy's output.
set -u
copies=$1
shift
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
# The instrumented builds want the address-space layout fixed.
run() {
    if command -v setarch >/dev/null 2>&1; then setarch "$(uname -m)" -R "$@"; else "$@"; fi
}
i=1
while [ "$i" -le "$copies" ]; do
    ( run "$@" >"$dir/out$i" 2>&1; echo $? >"$dir/status$i" ) &
    i=$((i + 1))
done
wait
failed=0
i=1
while [ "$i" -le "$copies" ]; do
    status=$(cat "$dir/status$i" 2>/dev/null || echo missing)
    if [ "$status" != 0 ]; then
        echo "copy $i of $copies failed (status $status):"
        cat "$dir/out$i"
        failed=1
    fi
    i=$((i + 1))
done
[ "$failed" = 0 ] && echo "$copies copies passed side by side"
exit "$failed"
