#!/usr/bin/env bash
# A one-machine Slurm cluster of its own (munged, slurmctld and one slurmd, each with its
# configuration, key, socket, ports and state in a scratch folder, never /etc/slurm or
# /etc/munge) builds the example map with its zoom pyramid as a job array of shards and a
# merge that depends on it; every output must be the bytes of one whole build. Every daemon is stopped by its process id
# at the end, also on failure. Skipped (exit 77) where the daemons cannot run: not root, or
# Slurm or MUNGE not installed.
#
# Usage: slurm_cluster_test.sh MAPBUILD EXAMPLE_FOLDER
set -euo pipefail

mapbuild=$(realpath "$1")
example=$(realpath "$2")
shards=3

skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the Slurm daemons need root (CI runs this as root)"
for command in munged slurmctld slurmd sbatch squeue scontrol; do
    command -v "$command" >/dev/null ||
        skip "$command is missing (install the Debian packages slurm-wlm and munge)"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/slurm-test.XXXXXX")
daemons=()
stop_daemons() {
    local status=$?
    local pid
    for pid in "${daemons[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${daemons[@]}"; do
        # Children of this shell: wait returns once each has ended.
        wait "$pid" 2>/dev/null || true
    done
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
        for log in "$scratch"/*.log "$scratch"/jobs/*.out; do
            [ -f "$log" ] && { echo "--- $log"; tail -20 "$log"; }
        done
    fi
    rm -rf "$scratch"
    exit "$status"
}
trap stop_daemons EXIT
trap 'exit 1' INT TERM HUP

# Waits until `test` succeeds, for at most `seconds`, looking again every tenth of a second.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "FAILED: no $what after $seconds s" >&2
            return 1
        fi
        sleep 0.1
    done
}

# Two TCP ports that nothing listens on now.
free_port() {
    local port
    for _ in $(seq 50); do
        port=$((20000 + RANDOM % 20000))
        if ! ss -Htln "sport = :$port" | grep -q .; then
            echo "$port"
            return
        fi
    done
    echo "FAILED: no free port" >&2
    return 1
}
controller_port=$(free_port)
node_port=$(free_port)
while [ "$node_port" = "$controller_port" ]; do node_port=$(free_port); done

# MUNGE, with a key and a socket of its own.
mkdir -m 700 "$scratch/munge"
dd if=/dev/urandom of="$scratch/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$scratch/munge/munge.key"
socket="$scratch/munge/munge.socket"
munged --foreground --force --key-file="$scratch/munge/munge.key" --socket="$socket" \
    --pid-file="$scratch/munge/munged.pid" --seed-file="$scratch/munge/munged.seed" \
    --log-file="$scratch/munged.log" >>"$scratch/munged.log" 2>&1 &
daemons+=($!)
wait_for 10 "MUNGE socket" test -S "$socket"

node=$(hostname -s)
cpus=$(nproc)
mkdir -p "$scratch/state" "$scratch/spool" "$scratch/jobs"
export SLURM_CONF="$scratch/slurm.conf"
cat >"$SLURM_CONF" <<EOF
ClusterName=tilemaptest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
MinJobAge=600
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -i -f "$SLURM_CONF" >>"$scratch/slurmctld.log" 2>&1 &
daemons+=($!)
slurmd -D -f "$SLURM_CONF" -N "$node" >>"$scratch/slurmd.log" 2>&1 &
daemons+=($!)
node_idle() {
    scontrol show node "$node" 2>/dev/null | grep -q "State=IDLE"
}
wait_for 30 "idle node" node_idle

# The map, once built whole and once by the cluster, each in a folder of its own.
for folder in whole cluster; do
    cp -r "$example" "$scratch/$folder"
    rm -f "$scratch/$folder"/map/*
done
(cd "$scratch/whole" && "$mapbuild" --tmx --web)

cd "$scratch/cluster"
array=$(sbatch --parsable --array=0-$((shards - 1)) --output="$scratch/jobs/shard-%a.out" \
    --wrap="exec '$mapbuild' --tmx --web --shard=\$SLURM_ARRAY_TASK_ID/\$SLURM_ARRAY_TASK_COUNT")
merge=$(sbatch --parsable --dependency=afterok:"$array" --output="$scratch/jobs/merge.out" \
    --wrap="exec '$mapbuild' --tmx --web --merge=$shards")
merge_ended() {
    local state
    state=$(scontrol show job "$merge" 2>/dev/null | grep -o "JobState=[A-Z_]*" || true)
    case "$state" in
        JobState=PENDING | JobState=RUNNING | JobState=CONFIGURING | JobState=COMPLETING | "")
            return 1 ;;
    esac
    return 0
}
wait_for 60 "end of the merge job" merge_ended
state=$(scontrol show job "$merge" | grep -o "JobState=[A-Z_]*")
if [ "$state" != "JobState=COMPLETED" ]; then
    echo "FAILED: the merge job ended $state" >&2
    exit 1
fi
for task in $(seq 0 $((shards - 1))); do
    task_state=$(scontrol show job "${array}_$task" | grep -o "JobState=[A-Z_]*")
    [ "$task_state" = "JobState=COMPLETED" ] || {
        echo "FAILED: shard $task ended $task_state" >&2
        exit 1
    }
done

# Every output the one build wrote, to the byte, and nothing else but the merge's record; the one
# build's build record names its own files, and a merge keeps none.
cd "$scratch"
if ! diff -r -x '.*.merged' -x '.*.build' whole cluster; then
    echo "FAILED: the cluster's outputs differ from one build's" >&2
    exit 1
fi
[ -f "cluster/map/.isle.merged" ] || { echo "FAILED: no merge record" >&2; exit 1; }
echo "$shards shards as a Slurm job array and the merge after them: the bytes of one build"
