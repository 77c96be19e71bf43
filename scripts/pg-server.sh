# shellcheck shell=bash disable=SC2034 # variables for the scripts that source this
# A throwaway PostgreSQL server for the tests, in a folder of its own, on a
# free loopback port. Sourced by ./test after scripts/setup.sh (cfp_say,
# cfp_die), not run; the caller has `set -euo pipefail` and calls
# cfp_pg_stop from its exit trap.
#
# It only ever drives the server it started itself (pg_ctl -D on its own
# data folder): never a cluster of the machine, never a service.
#
# cfp_pg_start DIR   initialises DIR/data and starts the server with its
#                    socket in DIR/socket; sets CFP_PG_HOST (socket folder),
#                    CFP_PG_PORT and CFP_PG_USER (superuser, trust on the
#                    socket, scram-sha-256 over TCP on 127.0.0.1).
# cfp_pg_stop        stops it if it runs; safe to call at any time.

CFP_PG_DIR=""
CFP_PG_BIN=""
CFP_PG_OWNER=""
CFP_PG_HOST=""
CFP_PG_PORT=""
CFP_PG_USER=""

# The newest server installed: /usr/lib/postgresql/<version>/bin.
cfp_pg_find_bin() {
    local dir best="" best_version=-1 version
    for dir in /usr/lib/postgresql/*/bin; do
        [[ -x $dir/initdb && -x $dir/pg_ctl ]] || continue
        version=${dir#/usr/lib/postgresql/}
        version=${version%%/*}
        version=${version%%.*}
        [[ $version =~ ^[0-9]+$ ]] || continue
        if ((version > best_version)); then
            best_version=$version
            best=$dir
        fi
    done
    [[ -n $best ]] || return 1
    printf '%s\n' "$best"
}

# Runs a server program as the folder's owner, from inside the folder: as
# root the server must run as "postgres", whose programs need a readable
# working folder.
cfp_pg_as_owner() {
    if [[ -n $CFP_PG_OWNER ]]; then
        (cd "$CFP_PG_DIR" && runuser -u "$CFP_PG_OWNER" -- "$@")
    else
        (cd "$CFP_PG_DIR" && "$@")
    fi
}

# True when something already listens on 127.0.0.1:PORT.
cfp_pg_port_busy() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

cfp_pg_start() {
    CFP_PG_DIR=$1
    # pg_ctl hands -o to a shell: the folder goes there single-quoted.
    [[ $CFP_PG_DIR != *"'"* ]] || cfp_die "Dossier temporaire inutilisable : $CFP_PG_DIR"
    CFP_PG_BIN=$(cfp_pg_find_bin) ||
        cfp_die "PostgreSQL introuvable sous /usr/lib/postgresql/*/bin (paquet postgresql)."

    if [[ $(id -u) -eq 0 ]]; then
        # initdb refuses root: the server runs as "postgres", which must be
        # able to reach its folders.
        id postgres >/dev/null 2>&1 ||
            cfp_die "L'utilisateur système postgres n'existe pas (paquet postgresql)."
        CFP_PG_OWNER=postgres
        CFP_PG_USER=postgres
        chmod 0711 "$CFP_PG_DIR"
    else
        CFP_PG_OWNER=""
        CFP_PG_USER=$(id -un)
    fi
    CFP_PG_HOST="$CFP_PG_DIR/socket"
    # A Unix socket path holds at most 107 bytes: ".s.PGSQL.NNNNN" included.
    ((${#CFP_PG_HOST} + 15 <= 107)) ||
        cfp_die "Chemin trop long pour la socket PostgreSQL : $CFP_PG_HOST (choisissez un TMPDIR plus court)."
    mkdir -m 0700 "$CFP_PG_DIR/data" "$CFP_PG_HOST"
    if [[ -n $CFP_PG_OWNER ]]; then
        chown "$CFP_PG_OWNER:" "$CFP_PG_DIR/data" "$CFP_PG_HOST"
        # The tests run as root and reach the socket through this folder.
        chmod 0755 "$CFP_PG_HOST"
    fi

    local log="$CFP_PG_DIR/initdb.log"
    # UTF-8 whatever the caller's locale: the data holds French texts.
    if ! cfp_pg_as_owner "$CFP_PG_BIN/initdb" -D "$CFP_PG_DIR/data" \
        --auth-local=trust --auth-host=scram-sha-256 -U "$CFP_PG_USER" \
        --encoding=UTF8 --locale=C.UTF-8 --no-sync >"$log" 2>&1; then
        cat "$log" >&2
        cfp_die "initdb a échoué."
    fi

    # A random port that nothing answers on; pg_ctl fails if another
    # program takes it meanwhile, and then the next one is tried. Durability
    # is worthless here (fsync off); the suite runs in parallel, hence the
    # connection headroom.
    local attempt port
    log="$CFP_PG_DIR/data/server.log"
    for attempt in {1..20}; do
        port=$((20000 + RANDOM % 40001))
        if cfp_pg_port_busy "$port"; then
            continue
        fi
        if cfp_pg_as_owner "$CFP_PG_BIN/pg_ctl" -D "$CFP_PG_DIR/data" -l "$log" \
            -o "-p $port -k '$CFP_PG_HOST' -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300" \
            -w -t 60 start >/dev/null 2>&1; then
            CFP_PG_PORT=$port
            cfp_say "Serveur PostgreSQL de test sur 127.0.0.1:$port (essai $attempt)."
            return 0
        fi
        # A server that did start but did not answer in time is ours: stop
        # it before trying another port.
        cfp_pg_as_owner "$CFP_PG_BIN/pg_ctl" -D "$CFP_PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
    done
    if [[ -f $log ]]; then
        tail -n 30 "$log" >&2
    fi
    cfp_die "Le serveur PostgreSQL de test n'a pas démarré."
}

cfp_pg_stop() {
    local dir
    for dir in "${CFP_PGB_DIRS[@]}"; do
        cfp_pgb_stop_one "$dir"
    done
    if [[ -n $CFP_PG_DIR && -n $CFP_PG_BIN && -f $CFP_PG_DIR/replica/postmaster.pid ]]; then
        cfp_pg_as_owner "$CFP_PG_BIN/pg_ctl" -D "$CFP_PG_DIR/replica" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
    fi
    [[ -n $CFP_PG_DIR && -n $CFP_PG_BIN && -f $CFP_PG_DIR/data/postmaster.pid ]] || return 0
    if ! cfp_pg_as_owner "$CFP_PG_BIN/pg_ctl" -D "$CFP_PG_DIR/data" -m fast -w -t 30 stop >/dev/null 2>&1; then
        cfp_pg_as_owner "$CFP_PG_BIN/pg_ctl" -D "$CFP_PG_DIR/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
    fi
}

# The pooler and the replica the tests go through, beside the server that
# cfp_pg_start started (its folder, its owner, its socket folder).
#
# cfp_pgb_start MODE  starts PgBouncer in pool mode MODE (session or
#                     transaction) in front of the server, 2 server
#                     connections a database and user, on a free port, its
#                     socket beside the server's; sets CFP_PGB_PORT.
# cfp_pg_replica_start
#                     a streaming replica made with pg_basebackup -R, on a
#                     free port, its socket in DIR/replica-socket; sets
#                     CFP_PG_REPLICA_HOST and CFP_PG_REPLICA_PORT.
# cfp_pg_stop stops them too.

CFP_PGB_DIRS=()
CFP_PGB_PORT=""
CFP_PG_REPLICA_HOST=""
CFP_PG_REPLICA_PORT=""

cfp_pg_free_port() {
    local port attempt
    for attempt in {1..50}; do
        port=$((20000 + RANDOM % 40001))
        if ! cfp_pg_port_busy "$port"; then
            printf '%s\n' "$port"
            return 0
        fi
    done
    return 1
}

cfp_pgb_start() {
    local mode=$1 dir port attempt
    command -v pgbouncer >/dev/null || cfp_die "pgbouncer introuvable (paquet pgbouncer)."
    dir="$CFP_PG_DIR/pgbouncer-$mode"
    mkdir -m 0700 "$dir"
    [[ -z $CFP_PG_OWNER ]] || chown "$CFP_PG_OWNER:" "$dir"
    # The clients are trusted on loopback, as the server trusts its socket,
    # through which the pooler reaches it.
    printf '"%s" ""\n' "$CFP_PG_USER" >"$dir/userlist.txt"
    for attempt in {1..20}; do
        port=$(cfp_pg_free_port) || break
        cat >"$dir/pgbouncer.ini" <<INI
[databases]
* = host=$CFP_PG_HOST port=$CFP_PG_PORT

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir = $CFP_PG_HOST
auth_type = trust
auth_file = $dir/userlist.txt
pool_mode = $mode
default_pool_size = 2
max_client_conn = 1000
server_reset_query = DISCARD ALL
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
INI
        [[ -z $CFP_PG_OWNER ]] || chown "$CFP_PG_OWNER:" "$dir/userlist.txt" "$dir/pgbouncer.ini"
        if cfp_pg_as_owner pgbouncer -d "$dir/pgbouncer.ini" >/dev/null 2>&1; then
            local wait
            for wait in {1..50}; do
                if cfp_pg_port_busy "$port"; then
                    CFP_PGB_DIRS+=("$dir")
                    cfp_say "PgBouncer de test (mode $mode) sur 127.0.0.1:$port."
                    CFP_PGB_PORT=$port
                    return 0
                fi
                sleep 0.1
            done
        fi
        cfp_pgb_stop_one "$dir"
    done
    [[ ! -f $dir/pgbouncer.log ]] || tail -n 20 "$dir/pgbouncer.log" >&2
    cfp_die "PgBouncer (mode $mode) n'a pas démarré."
}

cfp_pgb_stop_one() {
    local dir=$1 pid
    [[ -f $dir/pgbouncer.pid ]] || return 0
    pid=$(cat "$dir/pgbouncer.pid" 2>/dev/null) || return 0
    [[ $pid =~ ^[0-9]+$ ]] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    local wait
    for wait in {1..50}; do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

cfp_pg_replica_start() {
    local dir="$CFP_PG_DIR/replica" socket="$CFP_PG_DIR/replica-socket" port attempt
    local log="$CFP_PG_DIR/replica.log"
    mkdir -m 0700 "$dir" "$socket"
    if [[ -n $CFP_PG_OWNER ]]; then
        chown "$CFP_PG_OWNER:" "$dir" "$socket"
        chmod 0755 "$socket"
    fi
    if ! cfp_pg_as_owner "$CFP_PG_BIN/pg_basebackup" -D "$dir" -h "$CFP_PG_HOST" \
        -p "$CFP_PG_PORT" -U "$CFP_PG_USER" -R -X stream --no-sync >"$log" 2>&1; then
        cat "$log" >&2
        cfp_die "pg_basebackup a échoué."
    fi
    for attempt in {1..20}; do
        port=$(cfp_pg_free_port) || break
        if cfp_pg_as_owner "$CFP_PG_BIN/pg_ctl" -D "$dir" -l "$dir/server.log" \
            -o "-p $port -k '$socket' -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300 -c hot_standby=on" \
            -w -t 60 start >/dev/null 2>&1; then
            CFP_PG_REPLICA_HOST=$socket
            CFP_PG_REPLICA_PORT=$port
            cfp_say "Réplique PostgreSQL de test sur 127.0.0.1:$port."
            return 0
        fi
        cfp_pg_as_owner "$CFP_PG_BIN/pg_ctl" -D "$dir" -m immediate -w stop >/dev/null 2>&1 || true
    done
    [[ ! -f $dir/server.log ]] || tail -n 30 "$dir/server.log" >&2
    cfp_die "La réplique PostgreSQL de test n'a pas démarré."
}
