#!/usr/bin/env bash
# The one package list (scripts/setup.sh) and what README.md says of it must
# agree, list by list; a CMake message that sends the reader to the script
# must name only packages the script installs.
#   package_list.sh SOURCE_DIR
set -euo pipefail
CFP_ROOT=$1
# shellcheck source=../scripts/setup.sh
source "$CFP_ROOT/scripts/setup.sh"
readme="$CFP_ROOT/README.md"
rc=0

# The packages of README's bullet list that follows the paragraph naming
# the array: the `quoted` words before each bullet's " : ".
readme_list() {
    awk -v name="(\`$1\`)" '
        index($0, name) { inside = 1; next }
        inside && /^- / { seen = 1; sub(/ : .*/, ""); print; next }
        inside && seen && !/^- / { exit }
    ' "$readme" | grep -o '`[^`]*`' | tr -d '`' | sort -u
}

check() {
    local name=$1
    shift
    local script readme_side
    script=$(printf '%s\n' "$@" | sort -u)
    readme_side=$(readme_list "$name")
    if [[ -z $readme_side ]]; then
        echo "README.md: no list for $name"
        rc=1
        return
    fi
    if [[ $script != "$readme_side" ]]; then
        echo "$name: scripts/setup.sh and README.md differ (< script, > README):"
        diff <(printf '%s\n' "$script") <(printf '%s\n' "$readme_side") | grep '^[<>]' || true
        rc=1
    fi
}

check CFP_BUILD_PACKAGES "${CFP_BUILD_PACKAGES[@]}"
check CFP_TEST_PACKAGES "${CFP_TEST_PACKAGES[@]}"
check CFP_PACKAGE_PACKAGES "${CFP_PACKAGE_PACKAGES[@]}"
check CFP_FRESH_ROOT_PACKAGES "${CFP_FRESH_ROOT_PACKAGES[@]}"

all=" ${CFP_BUILD_PACKAGES[*]} ${CFP_TEST_PACKAGES[*]} "
while IFS= read -r file; do
    # "install the Debian packages a and b (scripts/setup.sh lists them)"
    text=$(tr '\n' ' ' <"$file" | sed 's/" *"//g')
    while IFS= read -r names; do
        for pkg in $(sed 's/,/ /g; s/ and / /g' <<<"$names"); do
            if [[ $all != *" $pkg "* ]]; then
                echo "$file: names scripts/setup.sh for $pkg, which it does not list"
                rc=1
            fi
        done
    done < <(grep -o 'Debian packages\? [^(]*(scripts/setup.sh' <<<"$text" |
        sed 's/^Debian packages\? //; s/ *(scripts\/setup.sh$//')
done < <(grep -rl --include=CMakeLists.txt --include='*.cmake' 'scripts/setup.sh' "$CFP_ROOT" |
    grep -v -e '/build' -e '/demo/')
[[ $rc -eq 0 ]] && echo "package lists agree"
exit "$rc"
