#!/usr/bin/env bash
# Every include in src/ points down the floors, never up: a module may include its own
# folder and the floors below it. Prints each include that runs up and fails if any does.
set -euo pipefail
cd "$(dirname "$0")/../src"

# What each folder may include besides itself, bottom floor first. The client library
# that tools link builds on the transport's tool side and nothing of the daemon.
declare -A below=(
  [platform]=""
  [logging]="platform"
  [util]="platform logging"
  [transport]="platform logging util"
  [http]="platform logging util transport"
  [server]="platform logging util transport http"
  [daemon]="platform logging util transport http server"
  [client]="platform util transport"
)

status=0
while IFS=: read -r file line text; do
  folder=${file%%/*}
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
  [[ $target == */* ]] || continue  # a file beside this one
  floor=${target%%/*}
  [[ -v below[$floor] ]] || continue  # not one of the floors
  if [[ -z ${below[$folder]+set} ]]; then
    echo "$file:$line: in a folder with no floor: $folder/" >&2
    status=1
  elif [[ $floor != "$folder" && " ${below[$folder]} " != *" $floor "* ]]; then
    echo "$file:$line: includes \"$target\", which sits above $folder/" >&2
    status=1
  fi
done < <(grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' .| sed 's|^\./||')
exit $status
