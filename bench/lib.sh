# Sourced by the desktop benchmarks (bench/*_bench.sh) after they set $root: the build, the session they
# run in and the start of their Python part, which imports bench/loopback.py.

# bench_build DIR TARGET...: configures DIR as a release build with debug info and builds the targets.
bench_build() {
    local build=$1
    shift
    "$root/scripts/bootstrap"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target "$@" >/dev/null
}

# bench_enter_session X-OPTION SCRIPT ARG...: runs SCRIPT --inside-session ARG... in tests/support/session.
bench_enter_session() {
    local x=$1 script=$2
    shift 2
    # A network namespace of its own with loopback alone: tarvelo's update check (after 5 s) and anything
    # else that would leave the machine finds no route.
    exec unshare --net -- /bin/sh -c 'ip link set lo up && exec "$@"' sh \
        "$root/tests/support/session" "$x" -- "$script" --inside-session "$@"
}

# bench_python ARG...: runs the Python program on stdin with ARG..., bench/ first on its module path.
bench_python() {
    # Loopback only: no proxy may take the checks' requests elsewhere.
    unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY
    exec /usr/bin/python3 -u - "$root/bench" "$@"
}
