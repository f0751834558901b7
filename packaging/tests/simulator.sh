# Starts korax3300-sim for the install, completion and package tests: in the background, its
# output in FOLDER/sim.out and FOLDER/sim.log, waited for until it says "ready" (a minute at
# most, the suite's patience). Sets sim_pid, which the caller's cleanup ends; calls the
# caller's fail when the simulator ends or does not get ready.
#   start_simulator FOLDER COMMAND...   (COMMAND starts the simulator in its own process, so
#                                       that sim_pid is the one to end)
start_simulator() {
    local folder=$1
    shift
    "$@" >"$folder/sim.out" 2>"$folder/sim.log" &
    sim_pid=$!
    for _ in $(seq 600); do
        grep -q '^ready' "$folder/sim.out" 2>/dev/null && return 0
        kill -0 "$sim_pid" 2>/dev/null || fail "korax3300-sim ended: $(cat "$folder/sim.log")"
        sleep 0.1
    done
    fail "korax3300-sim did not get ready within a minute: $(cat "$folder/sim.log")"
}

# Ends the simulator started by start_simulator: SIGTERM (it detaches its mainframes), half a
# minute to go, then SIGKILL.
stop_simulator() {
    [[ -n ${sim_pid:-} ]] || return 0
    kill "$sim_pid" 2>/dev/null || true
    for _ in $(seq 300); do
        [[ $(ps -o stat= -p "$sim_pid" 2>/dev/null) == Z* || -z $(ps -o pid= -p "$sim_pid" 2>/dev/null) ]] && break
        sleep 0.1
    done
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
}
