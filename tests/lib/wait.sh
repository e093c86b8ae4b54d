# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails once SECONDS
# have gone by without that. For test scripts that wait for an event (a line in a log, a port
# that answers, a window that opens), never for a fixed time.
wait_for() {
  local tries=$(($1 * 10))
  shift
  for ((t = 0; t < tries; t++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
