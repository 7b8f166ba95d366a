# Test services: Xvfb + openbox, a headless PulseAudio with a "speakers" sink and a "virtual_mic"
# source, and keep-alive readers. Source this file, then call kt_services_start; kt_services_stop
# (installed as an EXIT trap) ends everything it started.
#
# After start: DISPLAY, XDG_RUNTIME_DIR, PULSE_SERVER and KT_SERVICES_DIR are exported.
# kt_start_postgres (also part of kt_services_start) makes a PostgreSQL cluster in a temporary folder, on a
# free loopback port, with a role "tallywick" whose password is made at random, and exports its URL as
# KT_TEST_POSTGRES_URL. As root the cluster runs as the "postgres" user (initdb refuses root).
# kt_start_pipewire gives the same sinks and source from PipeWire (with its pulse server and WirePlumber;
# needs a session bus) instead of PulseAudio.

kt_services_pids=()

kt_wait_for() {  # kt_wait_for SECONDS COMMAND...
  local deadline=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    if [ "$(date +%s)" -ge "$deadline" ]; then return 1; fi
    sleep 0.1
  done
}

kt_start_display() {
  local n
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then break; fi
  done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$KT_SERVICES_DIR/xvfb.log" 2>&1 &
  kt_services_pids+=($!)
  export DISPLAY=":$n"
  kt_wait_for 10 xdpyinfo || { echo "Xvfb did not start"; cat "$KT_SERVICES_DIR/xvfb.log"; return 1; }
  openbox >"$KT_SERVICES_DIR/openbox.log" 2>&1 &
  kt_services_pids+=($!)
  # openbox sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the screen.
  kt_wait_for 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || echo "openbox not ready"
}

kt_start_sound() {
  export XDG_RUNTIME_DIR="$KT_SERVICES_DIR/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" "$KT_SERVICES_DIR/home"
  chmod 700 "$XDG_RUNTIME_DIR" "$KT_SERVICES_DIR/home"
  cat >"$KT_SERVICES_DIR/test.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native
load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le
load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 format=float32le
load-module module-remap-source master=mic_feed.monitor source_name=virtual_mic
set-default-sink speakers
set-default-source virtual_mic
PA
  mkdir -p "$XDG_RUNTIME_DIR/pulse"
  HOME="$KT_SERVICES_DIR/home" pulseaudio -n -F "$KT_SERVICES_DIR/test.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disallow-exit >"$KT_SERVICES_DIR/pulse.log" 2>&1 </dev/null &
  kt_services_pids+=($!)
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  kt_wait_for 10 pactl info || { echo "PulseAudio did not start"; cat "$KT_SERVICES_DIR/pulse.log"; return 1; }
  kt_keep_sources_running
}

# An idle null sink delivers a new record stream's first data late; a reader on each source keeps them
# running. Its latency stays above the program's capture fragment: a source delivers as often as its
# most demanding reader asks, and a 10 ms reader would set the pace of every other one.
kt_keep_sources_running() {
  parec -d speakers.monitor --latency-msec=50 >/dev/null 2>&1 &
  kt_services_pids+=($!)
  parec -d virtual_mic --latency-msec=50 >/dev/null 2>&1 &
  kt_services_pids+=($!)
}

kt_start_pipewire() {
  export XDG_RUNTIME_DIR="$KT_SERVICES_DIR/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" "$KT_SERVICES_DIR/home"
  chmod 700 "$XDG_RUNTIME_DIR" "$KT_SERVICES_DIR/home"
  unset PULSE_SERVER
  local program
  for program in pipewire wireplumber pipewire-pulse; do
    HOME="$KT_SERVICES_DIR/home" "$program" >"$KT_SERVICES_DIR/$program.log" 2>&1 </dev/null &
    kt_services_pids+=($!)
    [ "$program" = pipewire ] && kt_wait_for 10 test -S "$XDG_RUNTIME_DIR/pipewire-0"
  done
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  kt_wait_for 10 pactl info || { echo "PipeWire's pulse server did not start"; return 1; }
  pactl load-module module-null-sink sink_name=speakers rate=48000 channels=2 format=float32le >/dev/null
  pactl load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 format=float32le >/dev/null
  pactl load-module module-remap-source master=mic_feed.monitor source_name=virtual_mic >/dev/null
  # WirePlumber picks the defaults once the nodes appear; ours win once set.
  kt_wait_for 10 sh -c 'pactl list short sources | grep -q virtual_mic' || { echo "no virtual_mic"; return 1; }
  pactl set-default-sink speakers
  pactl set-default-source virtual_mic
  kt_wait_for 10 sh -c 'pactl info | grep -q "Default Source: virtual_mic"' || { echo "defaults not set"; return 1; }
  kt_keep_sources_running
}

kt_services_start() {
  KT_SERVICES_DIR="$(mktemp -d /tmp/kt-services-XXXXXX)"
  export KT_SERVICES_DIR
  trap kt_services_stop EXIT
  kt_start_display
  kt_start_sound
  kt_start_postgres
}

kt_postgres_dir=""
kt_postgres_as() {  # runs a PostgreSQL program as the cluster's owner
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

kt_start_postgres() {
  local bin port password
  bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  [ -x "$bin/initdb" ] || { echo "PostgreSQL is not installed (scripts/setup)"; return 1; }
  kt_postgres_dir="$(mktemp -d /tmp/kt-postgres-XXXXXX)"
  password="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  printf '%s\n' "$password" > "$kt_postgres_dir/pwfile"
  [ "$(id -u)" -eq 0 ] && chown -R postgres "$kt_postgres_dir"
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  kt_postgres_as "$bin/initdb" -D "$kt_postgres_dir/data" -U tallywick --pwfile="$kt_postgres_dir/pwfile" \
    --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$kt_postgres_dir/initdb.log" 2>&1 \
    || { cat "$kt_postgres_dir/initdb.log"; return 1; }
  rm -f "$kt_postgres_dir/pwfile"
  kt_postgres_as "$bin/pg_ctl" -D "$kt_postgres_dir/data" -l "$kt_postgres_dir/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$kt_postgres_dir -c max_connections=200" \
    start >/dev/null || { cat "$kt_postgres_dir/server.log"; return 1; }
  kt_postgres_bin="$bin"
  export KT_TEST_POSTGRES_URL="postgresql://tallywick:$password@127.0.0.1:$port/postgres"
}

kt_stop_postgres() {
  [ -n "$kt_postgres_dir" ] || return 0
  kt_postgres_as "$kt_postgres_bin/pg_ctl" -D "$kt_postgres_dir/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$kt_postgres_dir"
  kt_postgres_dir=""
  unset KT_TEST_POSTGRES_URL
}

kt_services_stop() {
  local i
  kt_stop_postgres
  for (( i=${#kt_services_pids[@]}-1; i>=0; i-- )); do
    kill "${kt_services_pids[$i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  kt_services_pids=()
  [ -n "${KT_SERVICES_DIR:-}" ] && rm -rf "$KT_SERVICES_DIR"
}

# A headless Wayland compositor (weston, with Xwayland for X11 clients) in place of Xvfb. Exports
# WAYLAND_DISPLAY as an absolute path (the other services keep their XDG_RUNTIME_DIR) and DISPLAY as the
# compositor's Xwayland, which weston starts when the first X11 client connects. --debug lets
# weston-screenshooter take pictures of the screen and weston-debug list the windows (scene-graph).
kt_start_weston() {
  local dir="$KT_SERVICES_DIR/wayland"
  mkdir -p "$dir"
  chmod 700 "$dir"
  # Xwayland puts its socket here; Xvfb creates the folder too, but a machine may have run neither yet.
  mkdir -p /tmp/.X11-unix 2>/dev/null && chmod 1777 /tmp/.X11-unix 2>/dev/null || true
  XDG_RUNTIME_DIR="$dir" weston --backend=headless-backend.so --socket=wayland-kt --xwayland --use-pixman \
    --width=1280 --height=800 --idle-time=0 --debug >"$KT_SERVICES_DIR/weston.log" 2>&1 </dev/null &
  kt_services_pids+=($!)
  export WAYLAND_DISPLAY="$dir/wayland-kt"
  kt_wait_for 10 grep -q "xserver listening on display" "$KT_SERVICES_DIR/weston.log" ||
    { echo "weston did not start"; cat "$KT_SERVICES_DIR/weston.log"; return 1; }
  DISPLAY="$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$KT_SERVICES_DIR/weston.log" | head -1)"
  export DISPLAY
}
