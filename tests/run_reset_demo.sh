#!/usr/bin/env bash
# ./run --reset-demo replaces only a demo: every other folder is refused
# before anything is built or deleted, with a message naming it, and is left
# as it was. The script's check and cfp-demo's agree on what a demo is.
#   run_reset_demo.sh SOURCE_DIR CFP_DEMO_EXE
set -euo pipefail
CFP_ROOT=$1
DEMO_EXE=$2
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
rc=0

fail() {
    echo "FAIL: $*"
    rc=1
}

# The files near the top of a folder with their digests (links not
# followed; build trees, which other tests write to, left out).
snapshot() {
    (cd -- "$1" && find . -mindepth 1 -maxdepth 2 -name 'build*' -prune -o -type f -print0 |
        sort -z | xargs -0 -r sha256sum)
}

user_folder() {
    mkdir -p -- "$1/projets"
    printf 'à garder\n' >"$1/notes.txt"
    printf 'compte rendu\n' >"$1/projets/rapport.txt"
}

# refused CASE CWD DEMO_DIR FOLDER_NAMED: ./run and cfp-demo --reset both
# refuse, name FOLDER_NAMED and leave it as it was.
refused() {
    local name=$1 cwd=$2 demo_dir=$3 named=$4 before out status
    before=$(snapshot "$named")
    status=0
    out=$(cd -- "$cwd" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        DEMO_DIR="$demo_dir" "$CFP_ROOT/run" --reset-demo 2>&1) || status=$?
    [[ $status -eq 1 ]] || fail "$name: ./run exited with $status: $out"
    [[ $out == *"Réinitialisation refusée"*"$named"* ]] ||
        fail "$name: ./run's message does not name $named: $out"
    [[ $out != *"Suppression"* && $out != *"Démonstration créée"* ]] ||
        fail "$name: ./run went on: $out"
    [[ $(snapshot "$named") == "$before" ]] || fail "$name: ./run changed $named"

    status=0
    out=$(cd -- "$cwd" && "$DEMO_EXE" --reset "$demo_dir" 2>&1) || status=$?
    [[ $status -eq 1 && $out == *"$named"* ]] ||
        fail "$name: cfp-demo --reset exited with $status: $out"
    [[ $(snapshot "$named") == "$before" ]] || fail "$name: cfp-demo --reset changed $named"
}

user_folder "$work/mes documents"
user_folder "$work/relatif"
user_folder "$work/parent"
ln -s .. "$work/parent/projets/lien"

refused "a folder of other files" / "$work/mes documents" "$work/mes documents"
refused "a relative path" "$work" relatif "$work/relatif"
refused "a path with a space" "$work/mes documents" ../"mes documents" "$work/mes documents"
refused "a symbolic link to a parent" "$work" parent/projets/lien "$work/parent"
refused "the repository itself" /tmp "$CFP_ROOT" "$CFP_ROOT"

# What cfp-demo makes is what the script takes for a demo, and nothing else.
(
    # shellcheck source=../scripts/setup.sh
    source "$CFP_ROOT/scripts/setup.sh"
    "$DEMO_EXE" --ensure "$work/démo" >/dev/null
    (cfp_check_demo_folder "$work/démo") || fail "a demo made by cfp-demo is refused"
    mkdir "$work/vide"
    (cfp_check_demo_folder "$work/vide") || fail "an empty folder is refused"
    (cfp_check_demo_folder "$work/absent") || fail "a missing folder is refused"
    if (cfp_check_demo_folder "$work/relatif") 2>/dev/null; then
        fail "a folder of other files is taken for a demo"
    fi
    exit "$rc"
) || rc=1

# A reset through a link replaces the demo it names and keeps the link.
ln -s démo "$work/lien-démo"
printf 'ajout\n' >"$work/démo/ajout.txt"
"$DEMO_EXE" --reset "$work/lien-démo" >/dev/null || fail "a reset through a link failed"
[[ -L $work/lien-démo ]] || fail "the link to the demo was replaced"
[[ ! -e $work/démo/ajout.txt && -f $work/démo/cfp-demo.ini ]] ||
    fail "the demo behind the link was not made anew"

[[ $rc -eq 0 ]] && echo "only demos are reset"
exit "$rc"
