# Shell functions shared by the example scripts (sourced, not run): the
# product and host layout the programs of build/bin need, and a qib storage
# directory owned by the caller, all inside a directory of the caller's.

# qib_layout_env ROOT BIN: a product home (the dictionary templates of the
# build tree, an empty lock-manager parameter file) and a host data directory (configuration and log folders)
# under ROOT, named to the programs through CORVANDELHOME and
# TOVIN_HOSTDATA_DIR.
qib_layout_env() {
  local root="$1" bin="$2" templates
  templates="$(cd "$bin/.." && pwd)/product/etc"
  if ! ls "$templates"/qib_db_*.dbd >/dev/null 2>&1; then
    echo "no dictionary templates in $templates: build the tree first" >&2
    return 1
  fi
  mkdir -p "$root/product/etc" "$root/product/config/qib/db" "$root/host/config" "$root/host/log"
  chmod 0777 "$root/host/log"
  cp "$templates"/qib_db_*.dbd "$root/product/etc/"
  # The lock manager's parameter file of the product; empty: its defaults.
  : >"$root/product/config/qib/db/qib_quorl_params"
  export CORVANDELHOME="$root/product"
  export TOVIN_HOSTDATA_DIR="$root/host"
}

# qib_layout_storage DIR: a storage directory DIR with its database folder
# DIR/db (left empty) and the identity files that name the caller as the
# repository's owner: DIR/.identity holds a set-uid marker "uid" owned by
# the owner and a set-gid marker "gid" of the owner's group.
qib_layout_storage() {
  local dir="$1"
  mkdir -p "$dir/db"
  chmod 0755 "$dir" "$dir/db"
  mkdir -m 0700 "$dir/.identity"
  : >"$dir/.identity/uid"
  chmod 04400 "$dir/.identity/uid"
  : >"$dir/.identity/gid"
  chmod 02410 "$dir/.identity/gid"
  hostname >"$dir/.hostname"
}
