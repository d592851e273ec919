# What the package's tests share (sourced): counting failures, and one call to the service.

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

call() {  # call PATH: one HTTP request to the service on 127.0.0.1:8080; prints the status line
  local status
  exec 3<>/dev/tcp/127.0.0.1/8080 || return 1
  printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$1" >&3
  IFS= read -r status <&3
  cat <&3 >/dev/null
  exec 3<&-
  echo "${status%$'\r'}"
}
