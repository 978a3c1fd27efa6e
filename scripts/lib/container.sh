# Debian 12 containers for the system test and the fresh-machine test, sourced by those scripts.
# A debootstrap tree is made once and kept as a tarball under the build folder, named by a hash of
# what it holds; each run unpacks its own copy, and everything made for a run (the container, its
# directory, its cgroups, systemd-nspawn's propagation directory) is undone when it ends.
#
# The host runs no systemd, so systemd-nspawn is told to ask none (--register=no --keep-unit) and is
# started in cgroups of its own, in both the named systemd hierarchy and the unified one, under
# which it makes the container's payload/ and supervisor/. The container is entered with nsenter,
# since machinectl would need the host's systemd too.

container_cgroup_roots=()
for root in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  [ -e "$root/cgroup.procs" ] && container_cgroup_roots+=("$root")
done

container_log() { echo "${container_tool:-container}: $*"; }
container_fail() { echo "${container_tool:-container}: $*" >&2; exit 1; }

# The mirror the host's apt already uses for bookworm main.
container_mirror() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' 2>/dev/null |
    awk '$2 == "bookworm" && $3 == "main" {print $1; exit}'
}

# container_tree CACHE_DIR PACKAGE... prints the path of a tarball of a minbase bookworm tree with
# those packages, making it when no tarball of the same list is cached.
container_tree() {
  local cache=$1
  shift
  local include
  include=$(printf '%s\n' "$@" | sort -u | paste -sd, -)
  local key
  key=$(printf 'bookworm minbase 2 %s\n' "$include" | sha256sum | cut -c1-16)
  local tarball=$cache/tree-$key.tar
  if [ -s "$tarball" ]; then
    echo "$tarball"
    return 0
  fi
  mkdir -p "$cache"
  local mirror
  mirror=$(container_mirror)
  [ -n "$mirror" ] || container_fail "apt knows no mirror for bookworm main (apt-get indextargets)"
  local tree
  tree=$(mktemp -d "$cache/debootstrap-XXXXXX")
  container_log "making a bookworm tree with ${include:-nothing more} (once; cached as $tarball)" >&2
  if ! debootstrap --variant=minbase ${include:+--include="$include"} bookworm "$tree" "$mirror" \
    >"$tree.log" 2>&1; then
    tail -20 "$tree.log" >&2
    rm -rf "$tree" "$tree.log"
    container_fail "debootstrap failed"
  fi
  # Each copy gets a machine ID of its own at boot; apt's timers would only fail without a network.
  : >"$tree/etc/machine-id"
  rm -f "$tree/var/lib/dbus/machine-id"
  for timer in apt-daily.timer apt-daily-upgrade.timer; do
    ln -sf /dev/null "$tree/etc/systemd/system/$timer"
  done
  rm -rf "$tree"/var/cache/apt/archives/*.deb "$tree"/var/lib/apt/lists/*_*
  chmod 755 "$tree"
  tar -C "$tree" --numeric-owner --xattrs -cf "$tarball.part" . || container_fail "could not write $tarball"
  mv "$tarball.part" "$tarball"
  rm -rf "$tree" "$tree.log"
  echo "$tarball"
}

container_name=""
container_dir=""
container_nspawn_pid=""
container_leader=""

# container_unpack TARBALL NAME WORK_DIR: the tree for one run, in WORK_DIR/NAME.
container_unpack() {
  container_name=$2
  container_dir=$3/$2
  rm -rf "$container_dir"
  mkdir -p "$container_dir"
  tar -C "$container_dir" --numeric-owner --xattrs -xf "$1"
  chmod 755 "$container_dir"
}

# Runs systemd-nspawn with the given arguments on the unpacked tree, in its own cgroups; its output
# goes to $container_dir.console.
container_start_nspawn() {
  local root
  for root in "${container_cgroup_roots[@]}"; do
    mkdir -p "$root/$container_name"
  done
  (
    for root in "${container_cgroup_roots[@]}"; do
      echo "$BASHPID" >"$root/$container_name/cgroup.procs"
    done
    exec systemd-nspawn --quiet --register=no --keep-unit -D "$container_dir" -M "$container_name" "$@"
  ) </dev/null >"$container_dir.console" 2>&1 &
  container_nspawn_pid=$!
}

# container_boot NSPAWN_ARGUMENT...: boots systemd in the tree and waits until it has started
# everything it starts at boot.
container_boot() {
  container_start_nspawn --boot --link-journal=no --resolv-conf=off --timezone=off --console=read-only "$@"
  local i
  for i in $(seq 200); do
    container_leader=$(ps -o pid= --ppid "$container_nspawn_pid" 2>/dev/null | head -1 | tr -d ' ' || true)
    [ -n "$container_leader" ] && [ "$(cat "/proc/$container_leader/comm" 2>/dev/null)" = systemd ] && break
    kill -0 "$container_nspawn_pid" 2>/dev/null || { cat "$container_dir.console" >&2; container_fail "systemd-nspawn ended"; }
    container_leader=""
    sleep 0.05
  done
  [ -n "$container_leader" ] || container_fail "the container's systemd did not start"
  # systemctl needs the manager's private socket, made a moment after it starts.
  for i in $(seq 200); do
    container_run test -S /run/systemd/private && break
    sleep 0.05
  done
  local state
  state=$(container_run timeout 60 systemctl is-system-running --wait 2>&1) || true
  case $state in
    running) ;;
    *) container_run systemctl --failed --no-legend >&2 || true
       container_fail "the container booted $state" ;;
  esac
}

# Runs a command in every namespace of the booted container.
container_run() {
  nsenter -t "$container_leader" -a "$@"
}

container_journal_tail() {
  [ -n "$container_leader" ] && kill -0 "$container_leader" 2>/dev/null || return 0
  echo "--- the container's journal, last 60 lines" >&2
  container_run journalctl --no-pager -n 60 -o short-monotonic >&2 || true
}

# Stops the container and removes all that was made for it.
container_cleanup() {
  set +e
  if [ -n "$container_nspawn_pid" ] && kill -0 "$container_nspawn_pid" 2>/dev/null; then
    # SIGRTMIN+4 asks systemd to power off; a container that is not booted ends with nspawn's SIGTERM.
    if [ -n "$container_leader" ]; then
      kill -s RTMIN+4 "$container_leader" 2>/dev/null || true
    else
      kill -s TERM "$container_nspawn_pid" 2>/dev/null || true
    fi
    local i
    for i in $(seq 100); do
      kill -0 "$container_nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -s KILL "$container_nspawn_pid" 2>/dev/null || true
  fi
  [ -n "$container_nspawn_pid" ] && wait "$container_nspawn_pid" 2>/dev/null || true
  container_nspawn_pid=""
  container_leader=""
  [ -n "$container_name" ] || return 0
  local root
  for root in "${container_cgroup_roots[@]}"; do
    [ -d "$root/$container_name" ] || continue
    find "$root/$container_name" -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -s KILL 2>/dev/null || true
    # Whatever is left in them, deepest first.
    find "$root/$container_name" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  rm -rf "/run/systemd/nspawn/propagate/$container_name"
  [ -n "$container_dir" ] && rm -rf "$container_dir" "$container_dir.console"
  container_name=""
}
