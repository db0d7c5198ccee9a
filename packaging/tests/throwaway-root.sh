# Sourced by the package's tests, inside a private mount namespace (unshare --mount): a
# copy-on-write root over the host's own, an overlay whose writes go to a tmpfs, so that dpkg,
# the maintainer scripts and a booted systemd change nothing outside it. Gone with the
# namespace.

# throwaway_root <work directory>: sets $root to the new root.
throwaway_root() {
  mount --make-rprivate /
  mkdir -p "$1/layer" "$1/root"
  mount -t tmpfs -o size=2g,mode=755 vesk-layer "$1/layer"
  mkdir "$1/layer/upper" "$1/layer/work"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$1/layer/upper,workdir=$1/layer/work" "$1/root"
  root=$1/root
}

# in_root <command...>: runs a command chrooted into the root, with /dev and /proc.
in_root() {
  if ! mountpoint -q "$root/proc"; then
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
  fi
  chroot "$root" "$@"
}

# leave_root: takes /dev and /proc out of the root again (a container brings its own).
leave_root() {
  if mountpoint -q "$root/proc"; then
    umount "$root/proc"
    umount -R "$root/dev"
  fi
}
