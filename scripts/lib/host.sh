# Shell functions that start, find and stop the person's host; sourced by scripts/run and scripts/install.
# The host keeps its state in host-state.json of its data directory (docs/startup.md): the owning process, its
# executable, and its phase.

host_data="$HOME/Library/Application Support/Tessary"

# The executable of the host that runs for this user now (nothing when none does): the state file names it, and the
# process with that pid must still run that executable, so a pid reused by another program is not taken for it.
running_host_executable() {
    local state pid executable
    state="$host_data/host-state.json"
    [ -f "$state" ] || return 0
    pid=$(jq -r 'select(.state != "exited") | .process.pid // empty' "$state" 2>/dev/null || true)
    executable=$(jq -r '.process.executable // empty' "$state" 2>/dev/null || true)
    [ -n "$pid" ] && [ -n "$executable" ] || return 0
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$executable" ] && echo "$executable"
    return 0
}

# Ends the running host whose executable is $1, as its menu's Quit does (SIGTERM is the same orderly quit), and
# waits until it has gone; false when it is still there after 15 seconds.
stop_host() {
    local pid
    pid=$(jq -r '.process.pid' "$host_data/host-state.json")
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$1" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 150); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$1" ] || return 0
        sleep 0.1
    done
    return 1
}

# Starts the host $1 (Contents/MacOS/TessaryHost of a package) or finds the one that runs, and waits until it is
# ready. What it printed goes to standard output; false when it did not become ready.
start_host() {
    local host=$1 result log
    # The ensure-running mode launches the host in the background once (or finds the one that runs) and waits until
    # it is ready; a paused, stopped or failed host is reported as such.
    if result=$("$host" --ensure-running); then
        echo "$result"
        return 0
    fi
    echo "$result"
    case "$result" in
    *'"non_interactive"'*)
        # That mode serves a person's graphical session and refuses root; the host itself runs anywhere.
        echo "== starting the host directly instead"
        # In a session of its own, as the ensure-running mode starts it: not a child of this shell (which may become
        # the panel and would keep the host as a zombie after it quits), nor ended by this terminal's hang-up. The
        # host silences its output once it runs; what it says before that goes to the log.
        log=$(mktemp "${TMPDIR:-/tmp}/TessaryHost.XXXXXX.log")
        setsid -f "$host" --background </dev/null >"$log" 2>&1
        for _ in $(seq 1 200); do
            grep -qs '"state":"ready"' "$host_data/host-state.json" && break
            sleep 0.1
        done
        if ! grep -qs '"state":"ready"' "$host_data/host-state.json"; then
            cat "$log"
            rm -f "$log"
            return 1
        fi
        rm -f "$log"
        ;;
    *) return 1 ;;
    esac
}
