# Ports for the programs a test script starts, claimed the way tests/test_util.h claims them for
# the C++ tests: outside the kernel's range of ephemeral ports (those of outgoing connections,
# which can hold a port without listening on it), free on both loopback addresses when chosen,
# and locked under /tmp/mirtaven-test-ports for as long as the claiming shell runs, so that no
# other test of any run on this machine is given the same port meanwhile.
#
#   source tests/lib/ports.sh
#   claim_port VAR     sets VAR to a claimed port (not in a $(...) subshell: the claim is an open
#                      file of the calling shell, and would go with the subshell)

PORT_CLAIMS=/tmp/mirtaven-test-ports

# "LOW HIGH" of the ephemeral range, as the kernel says it.
ephemeral_ports() {
  local low high
  if read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null &&
    [[ $low =~ ^[0-9]+$ && $high =~ ^[0-9]+$ ]] && ((0 < low && low <= high && high <= 65535)); then
    echo "$low $high"
  else
    echo "32768 60999"
  fi
}

# Whether something on the loopback holds PORT: a listener answers, or a bind would fail.
_port_taken() {
  local port=$1
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
  (exec 3<>"/dev/tcp/::1/$port") 2>/dev/null && return 0
  # A socket that holds the port without listening (a client's, or one bound and idle) shows in
  # the kernel's tables.
  ss -Htan "( sport = :$port )" 2>/dev/null | grep -q . && return 0
  return 1
}

claim_port() {
  # Every local name starts with _cp_, so that none hides the caller's variable behind the nameref.
  local -n _cp_out=$1
  local _cp_low _cp_high _cp_below _cp_above _cp_total _cp_k _cp_port _cp_fd
  read -r _cp_low _cp_high < <(ephemeral_ports)
  _cp_below=0
  ((_cp_low > 10000)) && _cp_below=$((_cp_low - 10000))
  _cp_above=0
  ((_cp_high < 65535)) && _cp_above=$((65535 - _cp_high))
  _cp_total=$((_cp_below + _cp_above))
  ((_cp_total > 0)) || { echo "claim_port: no port outside the ephemeral range $_cp_low-$_cp_high" >&2; return 1; }
  mkdir -p "$PORT_CLAIMS" && chmod 1777 "$PORT_CLAIMS" 2>/dev/null
  for _ in $(seq 1 2000); do
    _cp_k=$(((RANDOM << 15 | RANDOM) % _cp_total))
    if ((_cp_k < _cp_below)); then
      _cp_port=$((10000 + _cp_k))
    else
      _cp_port=$((_cp_high + 1 + _cp_k - _cp_below))
    fi
    exec {_cp_fd}>>"$PORT_CLAIMS/$_cp_port" || continue
    chmod 666 "$PORT_CLAIMS/$_cp_port" 2>/dev/null
    if flock -n "$_cp_fd" && ! _port_taken "$_cp_port"; then
      _cp_out=$_cp_port
      return 0
    fi
    exec {_cp_fd}>&-
  done
  echo "claim_port: no free port found" >&2
  return 1
}
