#!/usr/bin/env bash
# Fails when a file includes one of a higher layer. Layers from the top; folders on one line are peers and may
# include each other. A folder's subfolders belong to it. Run from anywhere: scripts/check_layers.sh [root]
set -euo pipefail

# --self-test: the check passes a downward include and fails an upward one and a folder it does not know.
if [[ "${1:-}" == "--self-test" ]]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/src/client" "$tmp/src/dispatch/send" "$tmp/catalog"
  printf '#include "client/a.hpp"\n#include "gateway/b.hpp"\n' >"$tmp/src/dispatch/send/c.hpp"
  printf '#include "model/m.hpp"\n' >"$tmp/catalog/k.hpp"
  : >"$tmp/src/client/a.hpp"
  "$0" "$tmp" >/dev/null 2>&1 || { echo "self-test: a clean tree failed" >&2; exit 1; }
  printf '#include "dispatch/send/c.hpp"\n' >"$tmp/src/client/a.hpp"
  if "$0" "$tmp" >/dev/null 2>&1; then echo "self-test: an upward include passed" >&2; exit 1; fi
  : >"$tmp/src/client/a.hpp"
  mkdir -p "$tmp/src/newfolder" && : >"$tmp/src/newfolder/n.hpp" && printf '#include "json/j.hpp"\n' >"$tmp/src/newfolder/n.cpp"
  if "$0" "$tmp" >/dev/null 2>&1; then echo "self-test: a folder without a layer passed" >&2; exit 1; fi
  echo "self-test passed"
  exit 0
fi

root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

layers=(
  "main.cpp"
  "cli"
  "proxy"
  "receipts"
  "dispatch"
  "providers"
  "reasoning"
  "schema"
  "streaming"
  "usage"
  "client"
  "gateway"
  "config catalog"
  "model"
  "json runtime platform embedded.hpp asio_impl.cpp pch.hpp"
)

declare -A rank
for i in "${!layers[@]}"; do
  for name in ${layers[$i]}; do rank[$name]=$i; done
done

# The layer of a path below src/ or of the catalog library.
# Sets `top` (no subshell: this runs once per include).
top_of() {
  local path="$1"
  case "$path" in
    catalog/*) top=catalog ;;
    src/*) path="${path#src/}"; top="${path%%/*}" ;;
    *) top="${path%%/*}" ;;
  esac
}

status=0
while IFS= read -r line; do
  file="${line%%:*}"
  rest="${line#*:}"
  lineno="${rest%%:*}"
  [[ "$rest" =~ \"([^\"]+)\" ]] || continue
  target="${BASH_REMATCH[1]}"
  top_of "$file"
  from="$top"
  # Quoted includes resolve against the including file's folder first, then against src/ and the root.
  if [[ "$target" != */* && -e "${file%/*}/$target" ]]; then
    to="$from"
  else
    to="${target%%/*}"
  fi
  if [[ -z "${rank[$from]+x}" ]]; then
    echo "$file: folder '$from' has no layer; add it to scripts/check_layers.sh" >&2
    status=1
    continue
  fi
  [[ -z "${rank[$to]+x}" ]] && continue  # not one of ours
  if (( rank[$to] < rank[$from] )); then
    echo "$file:$lineno: $from includes $target from the higher layer $to" >&2
    status=1
  fi
done < <(grep -rn --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.c' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src catalog)

if (( status == 0 )); then echo "layers: every include points down or sideways"; fi
exit "$status"
