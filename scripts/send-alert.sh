#!/usr/bin/env bash
# Makes the running sandbox send an alert to every client logged in to its client handler, as if
# someone at the Library had raised it. The alert also joins the cloud's active alerts, so a client
# that is not running now is told about it at its next login.
#   scripts/send-alert.sh [lockdown|medical|fire|weather|silent] [message]
# The control port is 27190 (the demo's), or SENTREL_CONTROL_PORT.
set -euo pipefail
group=${1:-fire}
message=${2:-This is a drill}
port=${SENTREL_CONTROL_PORT:-27190}

case "$group" in
  lockdown) id=GRP-LOCKDOWN name="Lockdown" ;;
  medical) id=GRP-MEDICAL name="Medical Emergency" ;;
  fire) id=GRP-FIRE name="Fire" ;;
  weather) id=GRP-WEATHER name="Severe Weather" ;;
  silent) id=GRP-SILENT name="Silent Panic" ;;
  *) echo "usage: $0 [lockdown|medical|fire|weather|silent] [message]" >&2; exit 2 ;;
esac

# The message goes into JSON: escape backslashes and quotes, drop control characters.
message=$(printf '%s' "$message" | tr -d '\000-\037' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')

curl -sS --fail-with-body -X POST "http://127.0.0.1:$port/link/alert" -H 'Content-Type: application/json' \
  -d "{\"locations\":[],\"payload\":{\"alertgroupid\":\"$id\",\"alertgroupname\":\"$name\",\
\"clientid\":\"CLI-DEMO-0002\",\"clientname\":\"Demo Library Desk\",\"message\":\"$message\",\
\"locationid\":\"LOC-NORTH-LIBRARY\",\"locationname\":\"Library\"}}"
echo
