#!/usr/bin/env bash
# The CSVs of several hosts in one SQLite table: each host's qorma-log2csv
# writes <host>.csv from its own logs; the table gets named, typed columns
# and the host each row came from (the file's name), and answers the p2p
# download total per host beside the tool's own -p total. The two agree
# unless a column-6 word begins with a number and goes on with something
# else ("123bytes", or a sign: "+5"), which -p counts as the number at its
# front and the table as NULL (as every word that is not all digits), or
# is a number of 2^63 or more, which SQLite's integers cannot hold.
#
#   examples/fleet_sqlite.sh [qorma-log2csv] [work directory]
#
# Without a work directory it works in a temporary one, removed at the end.
#
# The sample logs stand in for two hosts: service-01 and -02 are alpha's,
# service-03 and -04 beta's. Needs the sqlite3 command (Debian: sqlite3).
set -euo pipefail
tool=${1:-qorma-log2csv}
if [[ -n ${2:-} ]]; then
  work=$2
else
  # A folder of our own goes on every exit, a failed one too.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
samples=$(cd "$(dirname "$0")/../samples/logs" && pwd)

# Each host: its logs, its CSV, and the tool's total of column 6 in GB.
declare -A hosts=([alpha]="service-01 service-02" [beta]="service-03 service-04")
mkdir -p "$work/csv"
for host in alpha beta; do
  mkdir -p "$work/logs/$host"
  for log in ${hosts[$host]}; do cp "$samples/$log.log" "$work/logs/$host/"; done
  "$tool" "$work/logs/$host/*.log" -o="$work/csv/$host.csv" -p=g10 >"$work/$host.total"
done

# The table. The CSV has no header row: the columns are named here. Columns
# 6 to 8 hold the first word of a value, a number in the service's blocks
# but any word in general ("none"), or nothing: a column that is not all
# digits becomes NULL, as does an empty text.
db=$work/fleet.db
rm -f "$db"
sqlite3 "$db" <<'SQL'
CREATE TABLE stats (
  host         TEXT NOT NULL,
  day          TEXT NOT NULL,  -- YYYY-MM-DD
  time         TEXT NOT NULL,  -- HH:MM
  uptime       TEXT,
  peers        INTEGER,
  motd         TEXT,
  p2p_download INTEGER,        -- bytes
  cdn_download INTEGER,        -- bytes
  errors       INTEGER
);
CREATE TABLE incoming (c1, c2, c3, c4, c5, c6, c7, c8);
SQL
number() { echo "CASE WHEN $1 <> '' AND $1 NOT GLOB '*[^0-9]*' THEN CAST($1 AS INTEGER) END"; }
for csv in "$work"/csv/*.csv; do
  host=$(basename "$csv" .csv)
  # .import reads the rows as they are (CR LF, quoted fields) into the
  # table that exists; the host's name goes in as a quoted literal.
  sqlite3 "$db" ".import --csv /dev/stdin incoming" "
    INSERT INTO stats SELECT '${host//\'/\'\'}', c1, c2, NULLIF(c3, ''), $(number c4), NULLIF(c5, ''),
                             $(number c6), $(number c7), $(number c8) FROM incoming;
    DELETE FROM incoming;" <"$csv"
done

sqlite3 -separator ' ' "$db" "SELECT host, COUNT(*), printf('%.2f', SUM(p2p_download) / 1e9)
                              FROM stats GROUP BY host ORDER BY host" |
  while read -r host rows total; do
    echo "$host: p2p $total GB, the tool's total $(cat "$work/$host.total"); rows: $rows"
  done
sqlite3 -separator ' ' "$db" "SELECT 'fleet: p2p', printf('%.2f', SUM(p2p_download) / 1e9),
                                     'GB; rows without an error count:', COUNT(*) - COUNT(errors)
                              FROM stats"
