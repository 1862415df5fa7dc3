#!/usr/bin/env bash
# Fails when an include under src/ reaches upwards: each folder may include
# its own headers and those of lower layers only, and no area of the gateway
# includes the composition root (the flat files of src/gateway/), so areas
# meet only through the interfaces handed to them.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A rank=([base]=0 [platform]=1 [model]=1 [sftpclient]=1 [store]=2 [security]=2 [route]=2 [sshclient]=3 [linkclient]=3 [http]=4 [configarchive]=4
                 [gateway]=5 [webui]=6 [desktop]=7 [app]=8)
bad=0
while IFS=: read -r file target; do
  from=${file%%/*}
  to=${target%%/*}
  # The injected bootstrap is a script the page build turns into bytes for
  # the proxy: data, not code of the page layer.
  [[ $target == webui/workspace_bootstrap.h ]] && continue
  if [[ -z ${rank[$from]+x} || -z ${rank[$to]+x} ]]; then
    echo "check-layers: $file includes $target: folder without a layer (add it to scripts/check-layers.sh)"
    bad=1
  elif [[ $from != "$to" && ${rank[$to]} -ge ${rank[$from]} ]]; then
    echo "check-layers: $file includes $target: $from may not include $to"
    bad=1
  elif [[ $file == gateway/*/* && $target == gateway/* && $target != gateway/*/* ]]; then
    echo "check-layers: $file includes $target: an area may not include the composition root"
    bad=1
  fi
done < <(grep -rEo --include='*.h' --include='*.cpp' '^#include "[a-z_]+/[^"]+"' . | sed -E 's|^\./||; s|#include "([^"]+)"|\1|')
exit $bad
