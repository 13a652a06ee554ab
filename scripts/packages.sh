# Sourced by the scripts that build and test: installs missing Debian/Ubuntu packages.
#
#   zmr_install_packages <script name> <package...>
#
# Installs with apt-get (as root, or through sudo) the packages that dpkg does not list as
# installed; on a system without dpkg it only checks for the basic commands. Returns non-zero
# with a message when something is missing and cannot be installed.

zmr_missing_packages() {
    local pkg missing=()
    if ! command -v dpkg-query >/dev/null 2>&1; then
        # Not a Debian system: check for the commands of the basic packages asked for instead,
        # and let the build report the rest.
        local cmd
        for pkg in "$@"; do
            case "$pkg" in
                cmake) cmd=cmake ;;
                ninja-build) cmd=ninja ;;
                g++) cmd=g++ ;;
                gcc) cmd=cc ;;
                binutils) cmd="nm" ;;
                iproute2) cmd=ip ;;
                *) continue ;;
            esac
            command -v "$cmd" >/dev/null 2>&1 || missing+=("$cmd")
        done
        echo "${missing[*]}"
        return
    fi
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed'; then
            missing+=("$pkg")
        fi
    done
    echo "${missing[*]}"
}

zmr_install_packages() {
    local script=$1
    shift
    local missing
    missing=$(zmr_missing_packages "$@")
    [ -z "$missing" ] && return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "$script: missing: $missing; install them with your package manager" >&2
        return 1
    fi
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=(sudo)
        else
            echo "$script: missing packages: $missing (run as root or install sudo)" >&2
            return 1
        fi
    fi
    printf '== installing: %s\n' "$missing"
    # shellcheck disable=SC2086
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}
