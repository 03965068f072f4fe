# The guest kit's functions, for POSIX sh (dash, bash, busybox ash).
# Sourced by the tanquil-guest command and by programs that want to avoid a
# fork per call (every command substitution is one, and forks are slow in an
# emulated guest), so helpers set variables instead of printing results.
#
# Settings (environment, or /etc/tanquil-guest.conf through tq_load_conf):
#   TQ_SHARE        where the shared folder is mounted (/mnt/shared)
#   TQ_FLOPPY       the floppy channel's device (/dev/fd0)
#   TQ_ROOT         prefix for /sys, /proc and /dev look-ups (tests only)
#   TQ_FRACTION_FILE, TQ_COMPLETION_FILE, TQ_TEMPORARY_EXIT_FILE
#                   the trigger files' names, as the job names them

: "${TQ_SHARE:=/mnt/shared}"
: "${TQ_FLOPPY:=/dev/fd0}"
: "${TQ_ROOT:=}"
: "${TQ_FRACTION_FILE:=fraction_done}"
: "${TQ_COMPLETION_FILE:=done.txt}"
: "${TQ_TEMPORARY_EXIT_FILE:=later.txt}"
: "${TQ_LOG_PREFIX:=tanquil-guest}"

# Floppy channel, guest end: the host's area comes first, then ours, then the
# two control bytes (the host's, ours). A message is text followed by zero
# bytes to the end of its area; a control byte is 1 while its area holds a
# message the other end has not taken.
TQ_AREA=14335
TQ_HOST_CTRL=28670
TQ_GUEST_CTRL=28671

tq_log() { echo "$TQ_LOG_PREFIX: $*" >&2; }

tq_load_conf() {
  conf=${TQ_CONF:-/etc/tanquil-guest.conf}
  case $conf in */*) ;; *) conf=./$conf ;; esac
  # shellcheck disable=SC1090
  [ -r "$conf" ] && . "$conf"
  return 0
}

# A name relative to the shared folder that stays inside it; sets tq_target
# (its path) and tq_dir (the folder it is in, made if missing).
tq_resolve() {
  case "$1" in
    '' | /* | . | .. | ../* | */.. | */../* | ./* | */./* | */.)
      tq_log "refused path '$1'"
      return 1
      ;;
  esac
  tq_target=$TQ_SHARE/$1
  tq_dir=${tq_target%/*}
  [ -d "$tq_dir" ] || mkdir -p "$tq_dir"
}

# Replaces NAME in the shared folder with standard input, through a
# temporary file in the same folder and a rename: the host sees the old file
# or the new one, never half of one.
tq_put() {
  tq_resolve "$1" || return 1
  tq_tmp=$tq_dir/.tq-tmp.${tq_target##*/}
  if cat >"$tq_tmp" && mv -f "$tq_tmp" "$tq_target"; then
    return 0
  fi
  rm -f "$tq_tmp"
  tq_log "cannot write $1"
  return 1
}

# The fraction done, a number from 0 to 1: the file holds that one line.
tq_fraction() {
  case "$1" in
    '' | *[!0-9.]* | *.*.* | .)
      tq_log "not a fraction: '$1'"
      return 1
      ;;
  esac
  printf '%s\n' "$1" | tq_put "${2:-$TQ_FRACTION_FILE}"
}

# A trickle message NAME with the content of standard input. The host turns
# each file into one message and deletes it, so a new one waits (up to
# TQ_TRICKLE_WAIT seconds, 10 by default) for the previous one to be taken.
tq_trickle() {
  tq_resolve "$1" || return 1
  tq_n=0
  while [ -e "$tq_target" ] && [ "$tq_n" -lt "${TQ_TRICKLE_WAIT:-10}" ]; do
    sleep 1
    tq_n=$((tq_n + 1))
  done
  [ -e "$tq_target" ] && tq_log "trickle $1: the previous one was not taken; replaced"
  tq_put "$1"
}

# An intermediate upload: FILE (a path in the guest) copied into the shared
# folder as NAME, which the job lists.
tq_upload() {
  if [ ! -f "$2" ]; then
    tq_log "upload $1: no file '$2'"
    return 1
  fi
  tq_put "$1" <"$2"
}

# The end of the work unit: STATUS (or the restart delay in seconds), NOTICE
# (1 = show the message to the volunteer) and the message, one file through
# one rename; written last, after every other file of the run.
tq_trigger() {
  tq_file=$1
  shift
  case "${1#-}" in
    '' | *[!0-9]*)
      tq_log "not a number: '$1'"
      return 1
      ;;
  esac
  {
    printf '%s\n%s\n' "$1" "${2:-0}"
    [ -n "$3" ] && printf '%s\n' "$3"
  } | tq_put "$tq_file"
}
tq_complete() { tq_trigger "$TQ_COMPLETION_FILE" "$@"; }
tq_temporary_exit() { tq_trigger "$TQ_TEMPORARY_EXIT_FILE" "$@"; }

# --- The floppy channel ---------------------------------------------------
# Each access opens the device anew: the host signals a media change after
# each write, and only a new open sees the new contents.

# Sets tq_byte to the byte at OFFSET.
tq_floppy_byte() {
  tq_byte=$(dd if="$TQ_FLOPPY" bs=1 skip="$1" count=1 2>/dev/null | od -An -tu1 | tr -d ' \n')
}

tq_floppy_set_byte() {
  printf "\\$(printf %03o "$2")" | dd of="$TQ_FLOPPY" bs=1 seek="$1" count=1 conv=notrunc 2>/dev/null
}

# True when the host's area holds a message not yet taken.
tq_floppy_pending() {
  tq_floppy_byte $TQ_HOST_CTRL
  [ "$tq_byte" = 1 ]
}

# Waits up to SECONDS (0: no wait) for the host's message; true once it is there.
tq_floppy_wait() {
  tq_n=0
  while ! tq_floppy_pending; do
    [ "$tq_n" -lt "${1:-0}" ] || return 1
    sleep 1
    tq_n=$((tq_n + 1))
  done
}

# The host's message (the text before the first zero byte of its area) on
# standard output; marks it taken.
tq_floppy_take() {
  dd if="$TQ_FLOPPY" bs=$TQ_AREA count=1 2>/dev/null | tr -d '\000' &&
    tq_floppy_set_byte $TQ_HOST_CTRL 0
}

# Standard input (at most 14334 bytes) as the guest's message to the host.
tq_floppy_send() {
  {
    head -c $((TQ_AREA - 1))
    dd if=/dev/zero bs=$TQ_AREA count=1 2>/dev/null
  } | head -c $TQ_AREA | dd of="$TQ_FLOPPY" bs=$TQ_AREA seek=1 conv=notrunc 2>/dev/null &&
    tq_floppy_set_byte $TQ_GUEST_CTRL 1
}

# --- Finding the shared folder --------------------------------------------
# Under VirtualBox with its Guest Additions the folder "shared" is vboxsf.
# Under QEMU it is SMB on a card of its own (virtio-net, restricted network
# 10.0.3.0/24, the server at 10.0.3.4) when the host has smbd, else a 9p
# export with tag "shared". Sets tq_share_kind (vboxsf, cifs, 9p or none).

# Loads a driver the image's kernel has as a module (built in, or absent:
# nothing to do). Not with TQ_ROOT set: that kernel is not the guest's.
tq_modprobe() {
  [ -z "$TQ_ROOT" ] && command -v modprobe >/dev/null 2>&1 && modprobe -q "$@" 2>/dev/null
  return 0
}

# The Guest Additions' device (the kernel's own driver makes it too), or
# their mount helper.
tq_has_vbox_additions() {
  [ -e "$TQ_ROOT/dev/vboxguest" ] || [ -x "$TQ_ROOT/sbin/mount.vboxsf" ]
}

# Sets tq_share_if to the share's card: the first virtio-net card (the job's
# card is another model). Gives it its fixed address unless it has one.
tq_share_card() {
  tq_share_if=
  for tq_dev in "$TQ_ROOT"/sys/class/net/*; do
    [ -e "$tq_dev/device/driver" ] || continue
    tq_drv=$(readlink "$tq_dev/device/driver")
    [ "${tq_drv##*/}" = virtio_net ] || continue
    tq_share_if=${tq_dev##*/}
    break
  done
  [ -n "$tq_share_if" ] || return 1
  if ! ip -4 addr show dev "$tq_share_if" 2>/dev/null | grep -q 'inet 10\.0\.3\.'; then
    ip link set "$tq_share_if" up &&
      ip addr add 10.0.3.15/24 dev "$tq_share_if"
  fi
  return 0
}

tq_mounted_kind() {
  tq_share_kind=
  while read -r _ tq_on tq_type _; do
    [ "$tq_on" = "$TQ_SHARE" ] && tq_share_kind=$tq_type
  done <"$TQ_ROOT/proc/mounts"
  [ -n "$tq_share_kind" ]
}

# Mounts the shared folder on TQ_SHARE, trying each kind in turn.
# TQ_CIFS_TRIES (10): smbd starts on the first connection, so the first
# tries may find no server yet.
tq_mount_share() {
  mkdir -p "$TQ_SHARE"
  if tq_mounted_kind; then
    tq_log "share already mounted ($tq_share_kind)"
    return 0
  fi
  tq_share_kind=none
  if tq_has_vbox_additions; then
    tq_modprobe vboxsf
    if mount -t vboxsf -o rw shared "$TQ_SHARE" 2>/dev/null; then
      tq_share_kind=vboxsf
      return 0
    fi
    tq_log "vboxsf mount failed"
  fi
  if tq_share_card; then
    tq_modprobe cifs
    tq_n=0
    while [ "$tq_n" -lt "${TQ_CIFS_TRIES:-10}" ]; do
      if mount -t cifs //10.0.3.4/shared "$TQ_SHARE" \
        -o username=guest,password=,vers=3.0,cache=strict,actimeo=1 2>"${TMPDIR:-/tmp}/tq-mount.err"; then
        tq_share_kind=cifs
        return 0
      fi
      tq_n=$((tq_n + 1))
      sleep 1
    done
    tq_log "cifs mount failed: $(cat "${TMPDIR:-/tmp}/tq-mount.err" 2>/dev/null)"
  fi
  tq_modprobe 9pnet_virtio
  tq_modprobe 9p
  if ls "$TQ_ROOT"/sys/bus/virtio/drivers/9pnet_virtio/virtio* >/dev/null 2>&1 &&
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 shared "$TQ_SHARE"; then
    tq_share_kind=9p
    return 0
  fi
  return 1
}
