# shellcheck shell=bash disable=SC2034 # variables for the scripts that source this
# Shared by ./run and ./test: the Debian packages the project needs and the
# build in build/. Sourced, not run; the caller sets CFP_ROOT and has
# `set -euo pipefail`.

CFP_BUILD_DIR="$CFP_ROOT/build"
# What cfp_build builds: these targets, or everything when empty.
CFP_BUILD_TARGETS=()

# What a fresh Debian 12 needs to configure, build and open the window.
CFP_BUILD_PACKAGES=(
    cmake ninja-build g++ pkg-config
    # Qt 6 Core, Gui, Widgets, Sql, Test; moc, uic and rcc.
    qt6-base-dev qt6-base-dev-tools
    # Qt6Gui's CMake package requires OpenGL (FindOpenGL, GLVND: headers,
    # libOpenGL, libGLX). qt6-base-dev depends on them; named so that a
    # partial install shows here rather than as a CMake error.
    libgl-dev libglx-dev libopengl-dev
    # Qt SQL drivers: embedded engine, PostgreSQL server. The pathology
    # client calls the ODBC driver manager itself.
    libqt6sql6-sqlite libqt6sql6-psql
    unixodbc-dev unixodbc
    libsodium-dev
    # cfp-admin's trusted time stamps (RFC 3161): OpenSSL's libcrypto.
    libssl-dev
    # cfp-admin's spreadsheet exports (XLSX).
    # libxlsxwriter's pkg-config file links zlib, whose -dev package it
    # does not depend on.
    libxlsxwriter-dev zlib1g-dev
    # The engines' own APIs: SQLite's progress and lock-wait handlers,
    # libpq's asynchronous calls.
    libsqlite3-dev libpq-dev
    # The demo reaches its pathology database through the SQLite ODBC driver.
    libsqliteodbc
    # The window's Tahoma face.
    fonts-wine
    # The benchmark's reference: the engine's own shell.
    sqlite3
    # The man pages, built at every configure: scdoc, then gzip.
    scdoc gzip
)

# What ./test needs on top: the real peers the tests talk to.
CFP_TEST_PACKAGES=(
    postgresql postgresql-client pgbouncer
    odbc-postgresql libsqliteodbc tdsodbc unixodbc
    xvfb xauth
    # The habits ./test checks: formatting and static analysis of the
    # files git knows.
    clang-format clang-tidy git
    # The fuzzer: clang with its libFuzzer and sanitizer runtimes.
    clang libclang-rt-14-dev
    # The release checks: the Debian package (cpack calls dpkg-shlibdeps
    # and file; lintian checks it), the menu entry, the software centre's
    # file, the man pages as man shows them.
    dpkg-dev file lintian desktop-file-utils appstream man-db
    # hardening-check: the stack protector, which lintian does not check.
    devscripts
    # The faces the window's layout is checked with beside Tahoma.
    fonts-dejavu-core
    # cfp-admin's exports read back as a person's tools read them: the run
    # report's text and pages (pdftotext, pdftoppm), the XLSX cells' types.
    poppler-utils python3 python3-openpyxl
    # The tests' own time-stamping authority: its certificates and replies.
    openssl
    # What a screen reader is told: the offscreen platform's accessibility
    # switched on, as Qt's own tests do (its private headers).
    qt6-base-private-dev
)

# What scripts/package needs on top of ./run's: cpack's DEB generator
# calls dpkg-shlibdeps (dpkg-dev) and file; lintian checks the package.
CFP_PACKAGE_PACKAGES=(dpkg-dev file lintian)

# What scripts/fresh-root needs on the machine it runs on.
CFP_FRESH_ROOT_PACKAGES=(mmdebstrap)

cfp_say() {
    printf '%s\n' "$*" >&2
}

cfp_die() {
    cfp_say "$*"
    exit 1
}

# What cfp-demo writes last in a complete demo (tools/demo_builder.cpp).
CFP_DEMO_MARKER=cfp-demo.ini

# Stops with a message naming the folder unless it is missing, empty or holds
# a demo: the only folders that a demo reset may replace.
cfp_check_demo_folder() {
    local folder=$1
    if [[ ! -e $folder && ! -L $folder ]]; then
        return 0
    fi
    if [[ ! -d $folder ]]; then
        cfp_die "Réinitialisation refusée : $folder n'est pas un dossier de démonstration (ce n'est pas un dossier) ; rien n'a été supprimé."
    fi
    if [[ -f $folder/$CFP_DEMO_MARKER ]]; then
        return 0
    fi
    if [[ -z $(find "$folder" -mindepth 1 -maxdepth 1 -print -quit 2>/dev/null) && -r $folder ]]; then
        return 0
    fi
    cfp_die "Réinitialisation refusée : le dossier $folder ne contient pas de démonstration (pas de fichier $CFP_DEMO_MARKER) ; rien n'a été supprimé. Choisissez avec DEMO_DIR un dossier de démonstration, vide ou inexistant."
}

cfp_is_root() {
    [[ $(id -u) -eq 0 ]]
}

# Prints, one a line, the packages of the arguments that are not installed.
cfp_missing_packages() {
    local pkg status
    for pkg in "$@"; do
        status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
        # Second letter: the package's current state; "i" is installed.
        if [[ ${status:1:1} != i ]]; then
            printf '%s\n' "$pkg"
        fi
    done
}

# Installs the missing packages of the arguments as root; otherwise prints the
# exact command to run and stops.
cfp_ensure_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        cfp_say "Système sans dpkg : vérifiez vous-même que ces paquets (ou leurs équivalents) sont installés :"
        cfp_say "  $*"
        return 0
    fi

    local -a wanted=() missing=()
    local pkg
    # Each package once, in the given order.
    for pkg in "$@"; do
        if [[ " ${wanted[*]} " != *" $pkg "* ]]; then
            wanted+=("$pkg")
        fi
    done
    mapfile -t missing < <(cfp_missing_packages "${wanted[@]}")
    if [[ ${#missing[@]} -eq 0 ]]; then
        return 0
    fi

    if ! cfp_is_root; then
        cfp_say "Paquets manquants : ${missing[*]}"
        cfp_say "Installez-les avec :"
        cfp_say ""
        cfp_say "sudo apt-get install -y --no-install-recommends ${missing[*]}"
        cfp_say ""
        cfp_say "puis relancez la commande."
        exit 1
    fi

    cfp_say "Installation des paquets manquants : ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update </dev/null
    apt-get install -y --no-install-recommends "${missing[@]}" </dev/null

    mapfile -t missing < <(cfp_missing_packages "${missing[@]}")
    if [[ ${#missing[@]} -ne 0 ]]; then
        cfp_die "Paquets toujours absents après installation : ${missing[*]}"
    fi
}

# Configures (Ninja, RelWithDebInfo, the arguments as further CMake options)
# and builds CFP_BUILD_TARGETS, or everything, in CFP_BUILD_DIR (build/
# unless the caller says).
cfp_build() {
    local cache="$CFP_BUILD_DIR/CMakeCache.txt"
    # A tree configured earlier with another generator cannot be reused:
    # CMake refuses to switch, so start its configuration afresh.
    if [[ -f $cache ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
        cfp_say "build/ a été configuré avec un autre générateur : reconfiguration avec Ninja."
        rm -rf -- "$cache" "$CFP_BUILD_DIR/CMakeFiles"
    fi
    cmake -S "$CFP_ROOT" -B "$CFP_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    local -a targets=()
    if [[ ${#CFP_BUILD_TARGETS[@]} -gt 0 ]]; then
        targets=(--target "${CFP_BUILD_TARGETS[@]}")
    fi
    cmake --build "$CFP_BUILD_DIR" -j "${CFP_JOBS:-$(nproc)}" "${targets[@]}"
}
