#!/usr/bin/env bash
# One round trip per test service with the service's own client: proves that scripts/test-services
# started it and exported where it is. A missing service fails.
set -uo pipefail
service=$1
need() { for v in "$@"; do [[ -n ${!v:-} ]] || { echo "$v is not set: run through scripts/test-services" >&2; exit 1; }; done; }
need PELMAR_TEST_PASSWORD PELMAR_TEST_TLS_CA
P=$PELMAR_TEST_PASSWORD
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT

case $service in
pg)
  need PELMAR_TEST_PG_PORT PELMAR_TEST_PG_SOCKET_DIR
  set -e
  [[ $(PGPASSWORD=$P psql "host=$PELMAR_TEST_PG_SOCKET_DIR port=$PELMAR_TEST_PG_PORT user=postgres dbname=postgres" -qAtc 'select 40+2') == 42 ]]
  [[ $(PGPASSWORD=$P psql "host=127.0.0.1 port=$PELMAR_TEST_PG_PORT user=ts_md5 dbname=postgres sslmode=disable" -qAtc 'select current_user') == ts_md5 ]]
  [[ $(PGPASSWORD=$P psql "host=127.0.0.1 port=$PELMAR_TEST_PG_PORT user=ts_password dbname=postgres sslmode=disable" -qAtc 'select current_user') == ts_password ]]
  PGPASSWORD=$P psql "host=localhost port=$PELMAR_TEST_PG_PORT user=ts_scram dbname=ts_app sslmode=verify-full sslrootcert=$PELMAR_TEST_TLS_CA" \
    -qAtc 'select ssl from pg_stat_ssl where pid=pg_backend_pid()' | grep -qx t
  ! PGPASSWORD=$P psql "host=127.0.0.1 port=$PELMAR_TEST_PG_PORT user=ts_tls dbname=postgres sslmode=disable" -qAtc 'select 1' 2>/dev/null
  PGPASSWORD=$P psql "host=127.0.0.1 port=$PELMAR_TEST_PG_PORT user=ts_tls dbname=postgres sslmode=require" -qAtc 'select 1' | grep -qx 1
  ;;
maria)
  need PELMAR_TEST_MYSQL_PORT PELMAR_TEST_MYSQL_SOCKET
  set -e
  m=(mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$PELMAR_TEST_MYSQL_PORT")
  [[ $("${m[@]}" -uts_native -p"$P" -Nse 'select current_user()') == "ts_native@127.0.0.1" ]]
  [[ $("${m[@]}" -uts_ed -p"$P" -Nse 'select 1') == 1 ]]
  ! "${m[@]}" -uts_tls -p"$P" --skip-ssl -Nse 'select 1' 2>/dev/null
  mariadb --no-defaults --protocol=TCP -hlocalhost -P"$PELMAR_TEST_MYSQL_PORT" -uts_tls -p"$P" --ssl-ca="$PELMAR_TEST_TLS_CA" \
    --ssl-verify-server-cert -Nse "show status like 'Ssl_version'" | grep -q TLS
  mariadb --no-defaults -S "$PELMAR_TEST_MYSQL_SOCKET" -uroot -p"$P" -Nse 'select version()' | grep -q MariaDB
  ;;
redis)
  need PELMAR_TEST_REDIS_PORT PELMAR_TEST_REDIS_TLS_PORT PELMAR_TEST_REDIS_SOCKET
  set -e
  [[ $(redis-cli -p "$PELMAR_TEST_REDIS_PORT" -a "$P" --no-auth-warning set harness v) == OK ]]
  [[ $(redis-cli -p "$PELMAR_TEST_REDIS_PORT" --user ts_user --pass "$P" --no-auth-warning get harness) == v ]]
  [[ $(redis-cli -h localhost -p "$PELMAR_TEST_REDIS_TLS_PORT" --tls --cacert "$PELMAR_TEST_TLS_CA" -a "$P" --no-auth-warning ping) == PONG ]]
  [[ $(redis-cli -s "$PELMAR_TEST_REDIS_SOCKET" -a "$P" --no-auth-warning del harness) == 1 ]]
  ;;
ssh)
  need PELMAR_TEST_SSH_PORT PELMAR_TEST_SSH_USER PELMAR_TEST_SSH_KEY PELMAR_TEST_SSH_KNOWN_HOSTS PELMAR_TEST_SSH_ASKPASS
  set -e
  o=(-F /dev/null -p "$PELMAR_TEST_SSH_PORT" -o UserKnownHostsFile="$PELMAR_TEST_SSH_KNOWN_HOSTS" -o StrictHostKeyChecking=yes)
  [[ $(ssh "${o[@]}" -i "$PELMAR_TEST_SSH_KEY" -o IdentitiesOnly=yes -o BatchMode=yes "$PELMAR_TEST_SSH_USER@127.0.0.1" 'id -un') == "$PELMAR_TEST_SSH_USER" ]]
  [[ $(SSH_ASKPASS=$PELMAR_TEST_SSH_ASKPASS SSH_ASKPASS_REQUIRE=force setsid -w ssh "${o[@]}" -o PubkeyAuthentication=no \
        -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 "$PELMAR_TEST_SSH_USER@127.0.0.1" 'echo pw-ok' </dev/null) == pw-ok ]]
  echo round-trip > "$tmp/up.txt"
  printf 'put %s harness.txt\nget harness.txt %s\nrm harness.txt\n' "$tmp/up.txt" "$tmp/down.txt" | \
    sftp -q -b - -P "$PELMAR_TEST_SSH_PORT" -o UserKnownHostsFile="$PELMAR_TEST_SSH_KNOWN_HOSTS" -i "$PELMAR_TEST_SSH_KEY" \
      -o IdentitiesOnly=yes "$PELMAR_TEST_SSH_USER@127.0.0.1" >/dev/null
  cmp "$tmp/up.txt" "$tmp/down.txt"
  ;;
clickhouse)
  need PELMAR_TEST_CH_HTTP_PORT PELMAR_TEST_CH_USER
  set -e
  curl -sf -u "$PELMAR_TEST_CH_USER:$P" "http://127.0.0.1:$PELMAR_TEST_CH_HTTP_PORT/" --data-binary 'SELECT 41+1 AS v FORMAT JSONCompact' | grep -q '42'
  ! curl -sf -u "$PELMAR_TEST_CH_USER:wrong" "http://127.0.0.1:$PELMAR_TEST_CH_HTTP_PORT/" --data-binary 'SELECT 1' >/dev/null
  ;;
smtp)
  need PELMAR_TEST_SMTP_PORT PELMAR_TEST_SMTPS_PORT PELMAR_TEST_SMTP_USER PELMAR_TEST_SMTP_OUTDIR
  /usr/bin/python3 - <<'PY'
import os, smtplib, ssl, glob, time
ctx = ssl.create_default_context(cafile=os.environ["PELMAR_TEST_TLS_CA"])
user, pw = os.environ["PELMAR_TEST_SMTP_USER"], os.environ["PELMAR_TEST_PASSWORD"]
outdir = os.environ["PELMAR_TEST_SMTP_OUTDIR"]
before = len(glob.glob(outdir + "/*.eml"))
marker = "harness-%d" % time.time_ns()
with smtplib.SMTP("localhost", int(os.environ["PELMAR_TEST_SMTP_PORT"]), timeout=10) as s:
    s.starttls(context=ctx); s.login(user, pw)
    s.sendmail("a@example.test", ["b@example.test"], "Subject: %s\r\n\r\nbody\r\n" % marker)
with smtplib.SMTP_SSL("localhost", int(os.environ["PELMAR_TEST_SMTPS_PORT"]), context=ctx, timeout=10) as s:
    s.login(user, pw); s.sendmail("a@example.test", ["b@example.test"], "Subject: %s\r\n\r\nbody\r\n" % marker)
files = glob.glob(outdir + "/*.eml")
assert len(files) >= before + 2, files
assert sum(marker in open(f, encoding="latin-1").read() for f in files) == 2
PY
  ;;
keyring)
  need PELMAR_TEST_DBUS_SESSION_BUS_ADDRESS
  set -e
  export DBUS_SESSION_BUS_ADDRESS=$PELMAR_TEST_DBUS_SESSION_BUS_ADDRESS
  printf 's3cret' | secret-tool store --label=harness service pelmar-harness account a
  [[ $(secret-tool lookup service pelmar-harness account a) == s3cret ]]
  secret-tool clear service pelmar-harness account a
  ;;
dav)
  need PELMAR_TEST_DAV_URL PELMAR_TEST_DAVS_URL PELMAR_TEST_DAV_USER
  set -e
  u=(-sf -u "$PELMAR_TEST_DAV_USER:$P")
  echo round-trip > "$tmp/up.txt"
  curl "${u[@]}" -o /dev/null -T "$tmp/up.txt" "${PELMAR_TEST_DAV_URL}harness.txt"
  curl "${u[@]}" --cacert "$PELMAR_TEST_TLS_CA" "${PELMAR_TEST_DAVS_URL}harness.txt" -o "$tmp/down.txt"
  cmp "$tmp/up.txt" "$tmp/down.txt"
  [[ $(curl -s -o /dev/null -w '%{http_code}' -u "$PELMAR_TEST_DAV_USER:$P" -X PROPFIND -H 'Depth: 1' "$PELMAR_TEST_DAV_URL") == 207 ]]
  [[ $(curl -s -o /dev/null -w '%{http_code}' -u "$PELMAR_TEST_DAV_USER:wrong" "${PELMAR_TEST_DAV_URL}harness.txt") == 401 ]]
  curl "${u[@]}" -X DELETE "${PELMAR_TEST_DAV_URL}harness.txt"
  ;;
mongo)
  need PELMAR_TEST_MONGO_URI
  /usr/bin/python3 -c "
import pymongo, os
c = pymongo.MongoClient(os.environ['PELMAR_TEST_MONGO_URI'])
c.harness.items.insert_one({'a': 1})
assert c.harness.items.count_documents({'a': 1}) >= 1
c.harness.items.drop()
"
  ;;
*) echo "unknown service $service" >&2; exit 2 ;;
esac
