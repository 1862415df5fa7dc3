#!/usr/bin/env bash
# Fails when an include under src/ reaches upwards: each folder may include
# its own headers and those of lower layers only. Inside the gateway the
# same holds between its areas, and no area includes the composition root
# (the flat files of src/gateway/), so areas meet only through the
# interfaces handed to them when the root builds them.
set -euo pipefail
cd "$(dirname "$0")/../src"

# page_data: headers the page build generates from src/webui (the script the
# proxy injects), bytes that include nothing.
declare -A rank=([base]=0 [page_data]=0 [platform]=1 [model]=1 [sftpclient]=1 [store]=2 [security]=2 [route]=2
                 [sshclient]=3 [linkclient]=3 [http]=4 [configarchive]=4
                 [gateway]=5 [webui]=6 [desktop]=7 [app]=8)
# The gateway's areas, each built on those ranked below it.
declare -A areaRank=([routing]=0 [launcher]=1 [workspace]=2 [servers]=3 [ssh]=4 [backup]=4)
bad=0
while IFS=: read -r file target; do
  from=${file%%/*}
  to=${target%%/*}
  if [[ -z ${rank[$from]+x} || -z ${rank[$to]+x} ]]; then
    echo "check-layers: $file includes $target: folder without a layer (add it to scripts/check-layers.sh)"
    bad=1
  elif [[ $from != "$to" && ${rank[$to]} -ge ${rank[$from]} ]]; then
    echo "check-layers: $file includes $target: $from may not include $to"
    bad=1
  elif [[ $file == gateway/*/* && $target == gateway/* ]]; then
    if [[ $target != gateway/*/* ]]; then
      echo "check-layers: $file includes $target: an area may not include the composition root"
      bad=1
      continue
    fi
    fromArea=${file#gateway/}
    fromArea=${fromArea%%/*}
    toArea=${target#gateway/}
    toArea=${toArea%%/*}
    if [[ -z ${areaRank[$fromArea]+x} || -z ${areaRank[$toArea]+x} ]]; then
      echo "check-layers: $file includes $target: gateway area without a rank (add it to scripts/check-layers.sh)"
      bad=1
    elif [[ $fromArea != "$toArea" && ${areaRank[$toArea]} -ge ${areaRank[$fromArea]} ]]; then
      echo "check-layers: $file includes $target: area $fromArea may not include area $toArea"
      bad=1
    fi
  fi
done < <(grep -rEo --include='*.h' --include='*.cpp' '^#include "[a-z_]+/[^"]+"' . | sed -E 's|^\./||; s|#include "([^"]+)"|\1|')
exit $bad
