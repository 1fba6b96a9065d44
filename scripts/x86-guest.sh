#!/usr/bin/env bash
# Runs the kit's 32-bit Windows programs: in an emulated 64-bit Debian guest whose
# kernel runs 32-bit code, under Debian's 32-bit wine in a WoW64 prefix (a 64-bit
# Windows, as the x86 DLLs meet it on users' machines). The machines that build the
# kit run no 32-bit code themselves.
#
#   scripts/x86-guest.sh prepare
#       makes the guest once: Debian's kernel, a root file system with wine and wine32,
#       and a wine prefix made in the guest. Kept in a cache outside the clone:
#       ${QUARNEL_DEPS_CACHE:-$HOME/.cache/quarnel-deps}/x86-guest-<recipe>/
#   scripts/x86-guest.sh run JOB_DIR [RESULTS_DIR]
#       boots the guest with JOB_DIR as its second disk and runs JOB_DIR/job.sh there;
#       the guest's root is a throw-away copy (snapshot=on). What the job writes to
#       JOB_DIR/results comes back into RESULTS_DIR (default JOB_DIR/results). The
#       guest's console is this script's standard output.
#   scripts/x86-guest.sh shell
#       boots the guest with a shell on the console, for looking around.
#
# Everything comes from Debian's packages (debootstrap, qemu-system-x86, e2fsprogs:
# scripts/setup.sh installs them) and runs as root without KVM: qemu's TCG emulates the CPU. The CPU model is
# Nehalem: with `-cpu max`, 64-bit processes in the guest die on `iretq` under TCG.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${QUARNEL_DEPS_CACHE:-$HOME/.cache/quarnel-deps}
mirror=${QUARNEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
# Raise the recipe when what `prepare` makes changes: a new recipe is a new folder.
recipe=1
guest=$cache/x86-guest-$suite-r$recipe
memory=${QUARNEL_GUEST_MEMORY:-3072}
cpus=${QUARNEL_GUEST_CPUS:-2}

log() { echo "x86-guest: $*" >&2; }
die() { log "$*"; exit 1; }

need_tools() {
  local p
  for p in qemu-system-x86_64 debootstrap mke2fs debugfs; do
    command -v "$p" >/dev/null || PATH=$PATH:/usr/sbin:/sbin command -v "$p" >/dev/null ||
      die "$p is missing: scripts/setup.sh installs it"
  done
}

# The guest's first process, on its root: mounts what programs need, runs the job on
# the second disk, and powers the machine off (qemu then ends).
guest_init() {
  cat <<'EOF'
#!/bin/sh
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root LANG=C.UTF-8
# The initramfs hands over /proc, /sys and /dev already mounted.
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mountpoint -q /dev/pts || mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
hostname quarnel-x86-guest
mkdir -p /job
if mount /dev/vdb /job 2>/dev/null && [ -x /job/job.sh ]; then
  cd /job && /job/job.sh
  echo "quarnel-guest: job ended with $?"
  cd /
  sync
  umount /job
else
  echo "quarnel-guest: no job disk; a shell (exit powers off)"
  /bin/bash -i </dev/console >/dev/console 2>&1
fi
sync
mount -o remount,ro / 2>/dev/null
echo o > /proc/sysrq-trigger
sleep 30
EOF
}

# The qemu command that boots the guest, into the array `qemu`:
#   qemu_command ROOT_IMAGE JOB_IMAGE keep|discard [options...]
# JOB_IMAGE may be empty; `discard` runs the root on a throw-away copy (the job disk is
# always written for real: the results come back on it).
qemu_command() {
  local root_image=$1 job_image=$2 snapshot=off
  [ "$3" = discard ] && snapshot=on
  shift 3
  qemu=(qemu-system-x86_64 -machine q35 -m "$memory" -smp "$cpus" -cpu Nehalem
    -accel tcg,thread=multi -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img"
    -append "root=/dev/vda rw console=ttyS0 init=/sbin/quarnel-guest-init quiet loglevel=3 panic=-1"
    -drive "file=$root_image,if=virtio,format=raw,snapshot=$snapshot")
  [ -n "$job_image" ] && qemu+=(-drive "file=$job_image,if=virtio,format=raw")
  qemu+=(-nographic -no-reboot -net none -serial mon:stdio "$@")
}

# Boots the guest and stops it after SECONDS (no KVM: a guest that hangs would hang
# its caller): boot_within SECONDS ROOT_IMAGE JOB_IMAGE keep|discard [options...]
# Ends with 124 when it had to be stopped.
boot_within() {
  local seconds=$1
  shift
  qemu_command "$@"
  timeout --kill-after=30 "$seconds" "${qemu[@]}"
}

# Makes an ext4 image of FOLDER with SPARE megabytes free: make_image FOLDER IMAGE SPARE
make_image() {
  local size
  size=$(( $(du -sm "$1" | cut -f1) * 5 / 4 + $3 ))
  rm -f "$2"
  mke2fs -q -t ext4 -E root_owner=0:0 -d "$1" "$2" "${size}M" >/dev/null 2>&1 ||
    die "mke2fs could not make $2"
}

prepare() {
  [ -f "$guest/READY" ] && return
  need_tools
  mkdir -p "$cache"
  local scratch
  scratch=$(mktemp -d "$cache/.x86-guest-XXXXXX")
  local root=$scratch/root
  # Bound folders are released however this ends, before the scratch folder goes.
  trap 'for m in dev/pts dev sys proc; do umount "$root/$m" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT
  local start
  start=$(date +%s)
  log "making the guest's root file system (a few minutes, once)"
  debootstrap --variant=minbase --include=linux-image-amd64,initramfs-tools,udev,kmod \
    "$suite" "$root" "$mirror" > "$scratch/debootstrap.log" 2>&1 ||
    { tail -n 30 "$scratch/debootstrap.log" >&2; die "debootstrap failed"; }
  mount --bind /proc "$root/proc"
  mount --bind /sys "$root/sys"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  # Nothing installed in the root may start a service on this machine.
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  cat > "$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main
EOF
  log "installing 32-bit wine in the guest's root"
  chroot "$root" /bin/sh -c '
    set -e
    export DEBIAN_FRONTEND=noninteractive
    dpkg --add-architecture i386
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends wine wine32 wine64 libwine:i386 \
      procps coreutils
    apt-get clean
    rm -rf /var/lib/apt/lists/*' > "$scratch/apt.log" 2>&1 ||
    { tail -n 30 "$scratch/apt.log" >&2; die "installing wine in the guest failed"; }
  for m in dev/pts dev sys proc; do umount "$root/$m"; done
  rm -f "$root/usr/sbin/policy-rc.d"
  guest_init > "$root/sbin/quarnel-guest-init"
  chmod 755 "$root/sbin/quarnel-guest-init"
  {
    echo "suite: $suite"
    echo "kernel: $(basename "$(ls "$root"/boot/vmlinuz-* | sort -V | tail -n 1)")"
    echo "wine: $(chroot "$root" dpkg-query -W -f='${Version}' wine32:i386)"
  } > "$scratch/VERSIONS"
  cp "$(ls "$root"/boot/vmlinuz-* | sort -V | tail -n 1)" "$scratch/vmlinuz"
  cp "$(ls "$root"/boot/initrd.img-* | sort -V | tail -n 1)" "$scratch/initrd.img"
  make_image "$root" "$scratch/root.img" 1536
  rm -rf "$root"

  # The wine prefix is made in the guest (its 32-bit half can run nowhere else) and
  # kept in the root image, so that each run starts from a ready prefix.
  log "making the wine prefix in the guest"
  mkdir -p "$scratch/job"
  cat > "$scratch/job/job.sh" <<'EOF'
#!/bin/sh
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine wineboot -i >/dev/null 2>&1
wineserver -w
if [ -f /root/.wine/drive_c/windows/syswow64/kernel32.dll ]; then
  echo "quarnel-guest: prefix ready"
else
  echo "quarnel-guest: no prefix"
fi
EOF
  chmod 755 "$scratch/job/job.sh"
  make_image "$scratch/job" "$scratch/job.img" 16
  # A guest that never powers off is stopped after an hour.
  local final=$guest
  guest=$scratch
  boot_within 3600 "$scratch/root.img" "$scratch/job.img" keep > "$scratch/prefix.log" 2>&1 </dev/null || true
  guest=$final
  grep -q "quarnel-guest: prefix ready" "$scratch/prefix.log" ||
    { tail -n 40 "$scratch/prefix.log" >&2; die "the guest did not make its wine prefix"; }
  rm -rf "$scratch/job" "$scratch/job.img"
  echo "made in $(( $(date +%s) - start )) s" >> "$scratch/VERSIONS"
  touch "$scratch/READY"
  trap - EXIT
  rm -rf "$guest"
  mv "$scratch" "$guest"
  log "guest ready in $guest ($(tr '\n' ' ' < "$guest/VERSIONS"))"
}

run() {
  local job=$1 results=${2:-$1/results}
  [ -x "$job/job.sh" ] || die "$job/job.sh is not there"
  need_tools
  prepare
  # Global: the trap runs after this function has returned.
  image=$(mktemp "${TMPDIR:-/tmp}/quarnel-x86-job-XXXXXX.img")
  trap 'rm -f "$image"' EXIT
  mkdir -p "$job/results"
  make_image "$job" "$image" 256
  local limit=${QUARNEL_GUEST_TIMEOUT:-3000}
  # The guest's console is streamed as it comes; the root is a throw-away copy.
  local status=0
  boot_within "$limit" "$guest/root.img" "$image" discard </dev/null || status=$?
  [ "$status" != 124 ] || die "the guest did not power off within $limit s: stopped"
  [ "$status" = 0 ] || die "qemu ended with $status"
  rm -rf "$results.tmp" && mkdir -p "$results.tmp"
  debugfs -R "rdump /results $results.tmp" "$image" >/dev/null 2>&1 || die "no results on the job disk"
  rm -rf "$results" && mv "$results.tmp/results" "$results" && rmdir "$results.tmp"
}

case "${1:-}" in
  prepare) prepare ;;
  run) shift; [ $# -ge 1 ] || die "usage: $0 run JOB_DIR [RESULTS_DIR]"; run "$@" ;;
  shell) prepare; qemu_command "$guest/root.img" "" discard; "${qemu[@]}" ;;
  *) echo "usage: $0 prepare | run JOB_DIR [RESULTS_DIR] | shell" >&2; exit 1 ;;
esac
