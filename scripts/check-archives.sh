# Sourced by the scripts that build from checked source archives
# (scripts/test-py27.sh, scripts/bench-peer.sh).
#
# check_archives CALLER SUMS SOURCES [CONTENT_SUMS [WHERE]]
#   Every archive that SUMS lists ("SHA256  FILE" lines) must be in SOURCES with
#   that SHA-256, or, where CONTENT_SUMS lists a digest for it, hold the same
#   files packed another way (a GitHub tag archive against `git archive` of that
#   tag, another compression), as py27-line/content_sha256.py digests them.
#   Otherwise it says which archive and why, after "CALLER: " and followed by
#   WHERE (where to get it), and exits 2.
check_archives() {
  local caller=$1 sums=$2 sources=$3 content_sums=${4:-} where=${5:-}
  local expected name actual expected_content actual_content
  while read -r expected name; do
    if [ ! -f "$sources/$name" ]; then
      echo "$caller: $sources/$name is missing; expected that archive with SHA-256 $expected.${where:+ $where}" >&2
      exit 2
    fi
    actual=$(sha256sum "$sources/$name" | cut -d' ' -f1)
    [ "$actual" = "$expected" ] && continue
    expected_content=""
    if [ -n "$content_sums" ]; then
      expected_content=$(awk -v name="$name" '$2 == name { print $1 }' "$content_sums")
    fi
    if [ -z "$expected_content" ]; then
      echo "$caller: $sources/$name has SHA-256 $actual; expected $expected.${where:+ $where}" >&2
      exit 2
    fi
    actual_content=$(py27-line/content_sha256.py "$sources/$name") ||
      actual_content="not readable as a tar archive"
    if [ "$actual_content" != "$expected_content" ]; then
      echo "$caller: $sources/$name has SHA-256 $actual, and its files differ from those expected (content SHA-256 $actual_content, expected $expected_content); expected that archive with SHA-256 $expected.${where:+ $where}" >&2
      exit 2
    fi
    echo "$caller: $sources/$name is packed differently (SHA-256 $actual) but holds the expected files (content SHA-256 $expected_content)"
  done <"$sums"
}
