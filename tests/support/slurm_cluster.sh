#!/usr/bin/env bash
# A private, single-node Slurm cluster for tests: munged, slurmctld and slurmd
# on this machine, with every key, socket, port, state, pid and log file in a
# folder of the caller's. Nothing outside that folder is read or changed (no
# systemd, no /etc), so several copies can run side by side in different
# folders, each on its own TCP ports.
#
# Use from a test (bash):
#
#   harness=<source>/tests/support/slurm_cluster.sh
#   dir=$(mktemp -d /tmp/imfeat-slurm.XXXXXX)       # keep it short: unix sockets
#   trap 'bash "$harness" stop "$dir"; rm -rf "$dir"' EXIT
#   bash "$harness" start "$dir" || exit 1           # prints why on failure
#   source "$dir/env.sh"                             # exports SLURM_CONF
#   job=$(sbatch --parsable --array=0-3 --output="$dir/%A_%a.out" task.sh)
#   squeue -h -j "$job"; scontrol show job "$job"; scancel "${job}_2"
#
# start DIR  writes DIR/slurm.conf, a munge key and DIR/env.sh, starts the three
#            daemons, waits (at most SLURM_CLUSTER_WAIT seconds, default 60)
#            until the node is idle and returns 0; on failure it prints the
#            reason and the daemons' log tails, stops what it started and
#            returns non-zero. Jobs run as the submitting user (root here).
#            A watchdog stops the cluster when the process that called start
#            (or SLURM_CLUSTER_OWNER, a pid) ends, e.g. a test killed by its
#            timeout before its trap could run.
# stop DIR   cancels the cluster's jobs, then sends TERM to exactly the
#            processes start recorded in DIR/pids (KILL after a bounded wait),
#            kills any job step of this slurmd that is still left, and waits
#            for them all to go. Safe to call twice or after a failed start.
#
# The cluster has one node (this machine, all its CPUs) in one partition,
# "test", the default. DIR's path must be at most 60 bytes long (unix socket
# paths are short). The first job starts about 3 s after start returns (the
# scheduler's first pass); later ones at once. Completed jobs stay visible to
# `scontrol show job` for MinJobAge (300 s); there is no accounting daemon, so
# sacct does not work: read job states with squeue or scontrol. The daemons
# log to DIR/slurmctld.log, DIR/slurmd.log and DIR/munged.out.
set -uo pipefail

die() {
  echo "slurm_cluster: $*" >&2
  exit 1
}

# Local TCP ports in use, from the kernel's socket tables (hex -> decimal).
used_ports() {
  local hex
  for hex in $(awk '$2 ~ /:/ { sub(/.*:/, "", $2); print $2 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    echo $((16#$hex))
  done
}

# Prints N free TCP ports picked at random from 20000-59999.
free_ports() {
  local n=$1 used port picked=()
  used=" $(used_ports | tr '\n' ' ') "
  while [ ${#picked[@]} -lt "$n" ]; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    case "$used ${picked[*]} " in *" $port "*) continue ;; esac
    picked+=("$port")
  done
  echo "${picked[@]}"
}

# True while process $1 runs (a zombie counts as ended).
alive() {
  local stat
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# True if pid $1 is still the process start recorded: every one of them has
# the cluster folder on its command line (guards against a reused pid).
ours() {
  local pid=$1 dir=$2
  alive "$pid" || return 1
  tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "$dir"
}

record_pid() { echo "$2 $3" >>"$1/pids"; }

recorded_pid() { awk -v n="$2" '$1 == n { p = $2 } END { print p }' "$1/pids" 2>/dev/null; }

# The daemons' last log lines, without the start-up noise of a fresh folder
# (no saved state yet, no PMIx library).
log_tails() {
  local dir=$1 name log
  for name in munged slurmctld slurmd; do
    log=$dir/$name.log
    [ -s "$log" ] || log=$dir/$name.out
    [ -s "$log" ] || continue
    echo "---- last lines of $log ----" >&2
    grep -vE 'state file|Trying backup state|pmix|MPI: Cannot create' "$log" | tail -n 15 >&2
  done
}

fail_start() {
  local dir=$1
  shift
  echo "slurm_cluster: start failed: $*" >&2
  log_tails "$dir"
  do_stop "$dir" >/dev/null 2>&1
  exit 1
}

write_conf() {
  local dir=$1 ctld_port=$2 slurmd_port=$3 host cpus mem_mb
  host=$(hostname -s)
  cpus=$(nproc)
  # A node whose RealMemory exceeds what slurmd measures is drained; stay
  # safely below the machine's total memory.
  mem_mb=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)
  cat >"$dir/slurm.conf" <<EOF
# Private test cluster written by slurm_cluster.sh; everything lives in $dir.
ClusterName=imfeat-test
SlurmctldHost=$host
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket.2
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldSyslogDebug=quiet
SlurmdSyslogDebug=quiet
SlurmctldDebug=info
SlurmdDebug=info
PlugStackConfig=$dir/plugstack.conf
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
MessageTimeout=10
InactiveLimit=0
KillWait=5
MinJobAge=300
Waittime=0
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem_mb State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  : >"$dir/plugstack.conf"
}

do_start() {
  local dir=$1 owner=${SLURM_CLUSTER_OWNER:-$PPID} wait_s=${SLURM_CLUSTER_WAIT:-60}
  [ -d "$dir" ] || die "start: $dir is not a folder"
  dir=$(cd "$dir" && pwd -P)
  [ ! -e "$dir/pids" ] || die "start: $dir already holds a cluster (stop it first)"
  # Unix socket paths are limited to 108 bytes; slurmd puts step sockets
  # (<node>_<job>.<step>) in its spool folder.
  [ ${#dir} -le 60 ] || die "start: folder path too long for unix sockets: $dir"
  local b
  for b in munged slurmctld slurmd sinfo; do
    command -v "$b" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin
    command -v "$b" >/dev/null 2>&1 || die "start: $b not found (install munge and slurm-wlm)"
  done
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool" || die "start: cannot create folders in $dir"
  chmod 0755 "$dir/munge"
  : >"$dir/pids"

  # munge: own key, socket, pid, log and seed files.
  head -c 1024 /dev/urandom >"$dir/munge/munge.key" && chmod 0400 "$dir/munge/munge.key" ||
    fail_start "$dir" "cannot write the munge key"
  local force=()
  [ "$(id -u)" -eq 0 ] && force=(-f)
  setsid munged -F "${force[@]}" \
    --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket.2" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" \
    --seed-file="$dir/munge/munged.seed" </dev/null >"$dir/munged.out" 2>&1 &
  record_pid "$dir" munged $!
  local i
  for ((i = 0; i < 100; i++)); do
    [ -S "$dir/munge/munge.socket.2" ] && break
    alive "$(recorded_pid "$dir" munged)" || fail_start "$dir" "munged exited"
    sleep 0.1
  done
  [ -S "$dir/munge/munge.socket.2" ] || fail_start "$dir" "munged made no socket in 10 s"

  # Slurm daemons; on a port taken between choosing and binding, try new ports.
  local attempt ports
  for attempt in 1 2 3; do
    read -r -a ports <<<"$(free_ports 2)"
    write_conf "$dir" "${ports[0]}" "${ports[1]}"
    SLURM_CONF=$dir/slurm.conf setsid slurmctld -D -i -f "$dir/slurm.conf" \
      </dev/null >"$dir/slurmctld.out" 2>&1 &
    record_pid "$dir" slurmctld $!
    SLURM_CONF=$dir/slurm.conf setsid slurmd -D -f "$dir/slurm.conf" \
      </dev/null >"$dir/slurmd.out" 2>&1 &
    record_pid "$dir" slurmd $!
    sleep 0.5
    if alive "$(recorded_pid "$dir" slurmctld)" && alive "$(recorded_pid "$dir" slurmd)"; then
      break
    fi
    if [ $attempt -lt 3 ] && grep -qi "address already in use" "$dir/slurmctld.out" "$dir/slurmd.out"; then
      stop_pid "$dir" "$(recorded_pid "$dir" slurmctld)"
      stop_pid "$dir" "$(recorded_pid "$dir" slurmd)"
      continue
    fi
    alive "$(recorded_pid "$dir" slurmctld)" || fail_start "$dir" "slurmctld exited right after starting"
    fail_start "$dir" "slurmd exited right after starting"
  done

  setsid bash "${BASH_SOURCE[0]}" _watch "$dir" "$owner" \
    </dev/null >"$dir/watchdog.out" 2>&1 &
  record_pid "$dir" watchdog $!

  {
    echo "# Source this to talk to the test cluster in this folder."
    printf 'export SLURM_CONF=%q\n' "$dir/slurm.conf"
    printf 'export SLURM_CLUSTER_DIR=%q\n' "$dir"
  } >"$dir/env.sh"

  local state=""
  for ((i = 0; i < wait_s * 4; i++)); do
    state=$(SLURM_CONF=$dir/slurm.conf sinfo -h -N -o %T 2>/dev/null | head -n 1)
    [ "$state" = idle ] && return 0
    alive "$(recorded_pid "$dir" slurmctld)" || fail_start "$dir" "slurmctld exited"
    alive "$(recorded_pid "$dir" slurmd)" || fail_start "$dir" "slurmd exited"
    sleep 0.25
  done
  fail_start "$dir" "node not idle after ${wait_s} s (sinfo state: '${state:-none}')"
}

# TERM, then KILL after a bounded wait; returns when the process is gone.
stop_pid() {
  local dir=$1 pid=$2 i
  ours "$pid" "$dir" || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  echo "slurm_cluster: process $pid did not end" >&2
}

# Job steps of this cluster's slurmd that outlived it (slurmstepd processes
# holding its log file open) and all their descendants.
leftover_steps() {
  local dir=$1 p pp stat comm fd
  local -A parent=() keep=()
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    read -r stat 2>/dev/null <"/proc/$p/stat" || continue
    stat=${stat##*) }
    read -r _ pp _ <<<"$stat"
    parent[$p]=$pp
    read -r comm 2>/dev/null <"/proc/$p/comm" || continue
    [ "$comm" = slurmstepd ] || continue
    for fd in /proc/"$p"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "$dir/slurmd.log" ] && keep[$p]=1 && break
    done
  done
  [ ${#keep[@]} -gt 0 ] || return 0
  local changed=1
  while [ $changed -eq 1 ]; do
    changed=0
    for p in "${!parent[@]}"; do
      if [ -z "${keep[$p]:-}" ] && [ -n "${keep[${parent[$p]}]:-}" ]; then
        keep[$p]=1
        changed=1
      fi
    done
  done
  echo "${!keep[@]}"
}

do_stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd -P)
  [ -e "$dir/pids" ] || return 0
  local ctld i
  ctld=$(recorded_pid "$dir" slurmctld)
  # Cancel running jobs while the daemons can still end them cleanly.
  if ours "$ctld" "$dir" && [ -e "$dir/slurm.conf" ]; then
    export SLURM_CONF=$dir/slurm.conf
    if [ -n "$(squeue -h -o %i 2>/dev/null)" ]; then
      scancel --user="$(id -un)" 2>/dev/null
      for ((i = 0; i < 60; i++)); do
        [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
        sleep 0.25
      done
    fi
  fi
  local name pid
  for name in watchdog slurmd slurmctld munged; do
    pid=$(recorded_pid "$dir" "$name")
    [ "$pid" = "$$" ] && continue
    stop_pid "$dir" "$pid"
  done
  local left
  left=$(leftover_steps "$dir")
  if [ -n "$left" ]; then
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null
    for ((i = 0; i < 50; i++)); do
      local any=0
      for pid in $left; do alive "$pid" && any=1; done
      [ $any -eq 0 ] && break
      sleep 0.1
    done
  fi
  rm -f "$dir/pids"
}

# Stops the cluster when its owner ends or the cluster was stopped.
do_watch() {
  local dir=$1 owner=$2
  while alive "$owner" && [ -e "$dir/pids" ]; do sleep 1; done
  do_stop "$dir"
}

case "${1:-}" in
start) [ $# -eq 2 ] || die "usage: $0 start DIR"; do_start "$2" ;;
stop) [ $# -eq 2 ] || die "usage: $0 stop DIR"; do_stop "$2" ;;
_watch) do_watch "$2" "$3" ;;
*) die "usage: $0 start DIR | stop DIR" ;;
esac
