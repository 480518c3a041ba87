#!/usr/bin/env bash
# The test sound server's scripts, on the server ONDREL_SOUND_SERVER names: the supervisor starts
# a server that ended again and the set's wait holds a test until it answers; a server that
# cannot start ends the run at once with its own error; the waits are bounded in seconds; a run
# stops its services without a word; service-set runs a test outside the services.
#   sound_server_scripts_test.sh SOURCE_DIR
set -uo pipefail

source_dir=$1
scripts="$source_dir/scripts"
kind=${ONDREL_SOUND_SERVER:-pulseaudio}
export ONDREL_SOUND_SERVER=$kind
# The run's own services, whatever services this test itself runs within.
unset ONDREL_SERVICE_SET_DIR ONDREL_SOUND_RESTARTS ONDREL_SOUND_FAILURES ONDREL_SOUND_RUN_PID \
  ONDREL_SOUND_WAIT_SECONDS "${!CTEST_RESOURCE_GROUP@}"
export ONDREL_SERVICE_SETS=1

work=$(mktemp -d /tmp/ondrel-sound-scripts.XXXXXX)
supervisor=""
bus=""
cleanup() {
  [ -z "$supervisor" ] || { kill "$supervisor" 2>/dev/null; wait "$supervisor" 2>/dev/null; }
  [ -z "$bus" ] || kill "$bus"
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() { # description, then a command that succeeds when it holds
  local description=$1
  shift
  if "$@"; then
    echo "ok: $description"
  else
    echo "FAILED: $description" >&2
    failures=$((failures + 1))
  fi
}
contains() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }
# Seconds since the epoch, with fractions.
now() { date +%s.%N; }
within() { awk -v a="$1" -v b="$2" -v limit="$3" 'BEGIN { exit !(b - a <= limit) }'; }

# The server's programs, made once FILE exists to fail with their own error (a configuration
# that does not load), or to hang without answering. The first such start writes its time into
# FILE.started: a bound on what the scripts do with that server starts there, not with the
# services started before it (a bus, the keyring), which a loaded machine takes seconds over.
shim() { # broken|hanging, FILE
  local binary real option
  rm -rf "$work/shim"
  mkdir -p "$work/shim"
  rm -f "$2.started"
  for binary in pulseaudio pipewire wireplumber; do
    real=$(command -v "$binary")
    if [ "$1" = hanging ]; then
      printf '#!/bin/sh\nif [ -e %q ]; then [ -e %q ] || date +%%s.%%N >%q; exec sleep 1000; fi\nexec %q "$@"\n' \
        "$2" "$2.started" "$2.started" "$real"
    elif [ "$binary" != wireplumber ]; then
      # A second configuration file that is not there: each program says so and ends.
      option=-F
      [ "$binary" = pulseaudio ] || option=-c
      printf '#!/bin/sh\nif [ -e %q ]; then [ -e %q ] || date +%%s.%%N >%q; exec %q "$@" %s %q; fi\nexec %q "$@"\n' \
        "$2" "$2.started" "$2.started" "$real" "$option" "$work/ondrel-missing.conf" "$real"
    else
      continue
    fi >"$work/shim/$binary"
    chmod +x "$work/shim/$binary"
  done
}

# 1. A server that ends is started again; a test of the set during which it ended says so, and
#    the next one waits until it answers.
folder="$work/supervised"
mkdir -p -m 700 "$folder/runtime"
# A bus of its own, as with-services gives each set: PulseAudio takes a name on it, and
# WirePlumber does not run without one.
bus=$(dbus-daemon --session --fork --nopidfile --print-pid=1 --address="unix:path=$work/bus")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
"$scripts/sound-server" supervise "$folder" &
supervisor=$!
check "the supervised server answers" "$scripts/sound-server" wait "$folder"
set_run() { # the set of the supervised server, as with-services hands it to a test
  ONDREL_SERVICE_SET_DIR=$folder XDG_RUNTIME_DIR="$folder/runtime" "$scripts/service-set" "$@"
}
set_run bash -c "kill \$(cat '$folder/sound.pids');
  while [ ! -s '$folder/sound-restarts.count' ]; do sleep 0.05; done" 2>"$work/during.err"
check "the test during which it ended says so, with the server's output" \
  contains "$work/during.err" "ended during this test"
check "the next test runs once it answers again" \
  set_run env PULSE_SERVER="unix:$folder/runtime/pulse/native" pactl info >/dev/null
check "one restart is counted" test "$(wc -l <"$folder/sound-restarts.count")" = 1

# 2. PulseAudio keeps no pid file: one left by a server that ended (naming a live process of
#    that name) would refuse every start after it.
if [ "$kind" = pulseaudio ]; then
  mkdir -p "$work/bin"
  cp "$(command -v sleep)" "$work/bin/pulseaudio"
  "$work/bin/pulseaudio" 1000 &
  namesake=$!
  mkdir -p "$folder/runtime/pulse"
  echo "$namesake" >"$folder/runtime/pulse/pid"
  kill "$(cat "$folder/sound.pids")"
  while [ "$(wc -l <"$folder/sound-restarts.count")" -lt 2 ]; do sleep 0.05; done
  check "a pid file left behind does not keep the server from starting again" \
    "$scripts/sound-server" wait "$folder"
  kill "$namesake"
  wait "$namesake" 2>/dev/null
else
  echo "skipped: pid files are PulseAudio's own"
fi
kill "$supervisor"
wait "$supervisor"
supervisor=""

# 3. A run whose server cannot start ends at once, with the server's own error.
shim broken "$work/broken"
touch "$work/broken"
PATH="$work/shim:$PATH" "$scripts/with-services" true 2>"$work/broken.err"
status=$?
ended=$(now)
check "a run whose server cannot start fails" test "$status" != 0
# Three starts that fail at once, against the wait's minute.
check "within seconds of the server's first start" within "$(cat "$work/broken.started")" "$ended" 20
check "showing the server's own error" contains "$work/broken.err" "ondrel-missing"
rm -f "$work/broken"

# 4. One that cannot start again mid-run stops the run, the command's processes with it, and
#    says why; the services stop without job noise.
PATH="$work/shim:$PATH" "$scripts/with-services" bash -c "echo \$\$ >'$work/command.pid';
  date +%s.%N >'$work/broken-at'; touch '$work/broken';
  kill \$(cat \"\$ONDREL_SERVICE_SET_DIR/sound.pids\"); exec sleep 100" >"$work/midrun.out" 2>&1
status=$?
ended=$(now)
rm -f "$work/broken"
check "a server that cannot start again stops the run" test "$status" != 0
check "at once, not after the command's 100 s" within "$(cat "$work/broken-at")" "$ended" 30
check "its command ended with it" bash -c "! kill -0 $(cat "$work/command.pid") 2>/dev/null"
check "saying that the run was stopped and why" \
  contains "$work/midrun.out" "the run was stopped: a test sound server could not start again"
check "with the server's own error" contains "$work/midrun.out" "ondrel-missing"
[ "$failures" = 0 ] || cat "$work/midrun.out" >&2
check "and no noise of the services' ends" lacks "$work/midrun.out" "Killed"

# 5. A server that does not answer is waited for a bound given in seconds.
shim hanging "$work/hanging"
touch "$work/hanging"
ONDREL_SOUND_WAIT_SECONDS=2 PATH="$work/shim:$PATH" "$scripts/with-services" true \
  2>"$work/hanging.err"
status=$?
ended=$(now)
rm -f "$work/hanging"
check "a server that never answers fails the run" test "$status" != 0
check "after the bound, not a minute" within "$(cat "$work/hanging.started")" "$ended" 20
check "saying how long it waited" contains "$work/hanging.err" "did not answer within 2 s"

# 6. A run that goes well says nothing of its services.
"$scripts/with-services" true 2>"$work/quiet.err"
check "a run that goes well succeeds" test $? = 0
check "and says nothing" test ! -s "$work/quiet.err"

# 7. Outside the services, service-set runs the test as it is.
check "service-set runs a test without XDG_RUNTIME_DIR" \
  env -u XDG_RUNTIME_DIR -u ONDREL_SERVICE_SET_DIR "$scripts/service-set" true

if [ "$failures" != 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
