# Sourced by run.sh and test.sh, which run as root: builds belong to whoever owns the checkout, so that
# a checkout in a user's home stays the user's.

# as_account <uid> <gid> [variable=value...]: sets `account` to the command prefix that runs a command
# as that account, with its home, its names and the given variables, and without sudo's variables or
# root's runtime folder and session bus (nothing when the account is root's). Fails when no account has
# that user id.
as_account() {
    account=()
    [ "$1" != 0 ] || return 0
    local entry name home
    entry="$(getent passwd "$1")" || return 1
    IFS=: read -r name _ _ _ _ home _ <<< "$entry"
    account=(setpriv --reuid="$1" --regid="$2" --init-groups
             env -u SUDO_COMMAND -u SUDO_USER -u SUDO_UID -u SUDO_GID -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS
                 HOME="$home" USER="$name" LOGNAME="$name" "${@:3}")
}

# `as_owner` runs a command as the checkout's owner. A checkout whose owner has no account here
# (unpacked from elsewhere) is built as root.
owner_uid="$(stat -c %u .)"
owner_gid="$(stat -c %g .)"
if ! as_account "$owner_uid" "$owner_gid"; then
    echo "$(basename "$0"): no account here has the user id $owner_uid that owns this checkout; building as root" >&2
    owner_uid=0 owner_gid=0
fi
as_owner=("${account[@]}")

# hand_back <folder>...: gives the checkout's owner back whatever in those folders is not theirs (what
# an older version built as root, or what root wrote there).
hand_back() {
    local folder
    for folder in "$@"; do
        if [ -e "$folder" ] && [ -n "$(find "$folder" \( ! -uid "$owner_uid" -o ! -gid "$owner_gid" \) -print -quit)" ]; then
            chown -R --no-dereference "$owner_uid:$owner_gid" "$folder"
        fi
    done
}
