# The job of qorma-log2csv in awk, the benchmark's slow peer: statistics
# blocks of at least 12 lines to CSV rows (written to the file `out`), and
# the p2p total in GB (decimal) on standard output.
#   awk -v out=rows.csv -f log2csv.awk file...
BEGIN {
  D = "[0-9]"
  header = "^\\[" D D D D "-" D D "-" D D " " D D ":" D D ":" D D "\\." D D D D D D \
           " UTC[-+]" D D D D "\\]\\[[A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z]?[A-Za-z]?[A-Za-z]?\\] +\\(.*\\)"
  marker = "  (cfgmgr.stat) statistics refreshed"
  mlen = length(marker)
  n = 0; rows = 0; total = 0
}
function csv(field) {
  if (field ~ /[",\r\n]/) { gsub(/"/, "\"\"", field); return "\"" field "\"" }
  return field
}
function value(line,    at) {
  at = index(line, " = ")
  return at ? substr(line, at + 3) : ""
}
function word(line,    v, at) {
  v = value(line); at = index(v, " ")
  return at ? substr(v, 1, at - 1) : v
}
function flush(    stamp, date, time, hm, row) {
  if (n >= 12) {
    stamp = substr(block[0], 2, index(block[0], "]") - 2)
    split(stamp, date, " "); split(date[2], hm, ":")
    row = csv(date[1]) "," csv(hm[1] ":" hm[2]) "," csv(value(block[1])) "," csv(value(block[3])) "," \
          csv(value(block[5])) "," csv(word(block[7])) "," csv(word(block[9])) "," csv(word(block[11]))
    printf "%s%s", (rows++ ? "\r\n" : ""), row > out
    total += word(block[7]) + 0
  }
  n = 0
}
FNR == 1 { flush() }
{
  line = $0
  sub(/^[ \t\r\v]+/, "", line); sub(/[ \t\r\v]+$/, "", line)
  if (substr(line, 1, 1) == "[" && line ~ header) {
    flush()
    if (length(line) >= mlen && substr(line, length(line) - mlen + 1) == marker) block[n++] = line
  } else if (n) {
    block[n++] = line
  }
}
END { flush(); printf "%.2f", total / 1e9 }
