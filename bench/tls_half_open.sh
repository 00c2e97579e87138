#!/usr/bin/env bash
# What half-open TLS handshakes cost the host, and whether plain clients are
# still served while they are held.
#   tls_half_open.sh BUILD_DIR [COUNT [NOFILE [MAX_HANDSHAKES]]]
# BUILD_DIR holds plvk-host, plvk-ctl and the module (a release build).
# The host runs with an open-file limit of NOFILE (default 400) and a TLS
# listener beside its plain one; COUNT connections (default 600) each send
# the first byte of a ClientHello (0x16) and then nothing. Once they are all
# made it prints the host's resident memory before and after, per connection
# the host holds, what show info says of them, and whether a plain client
# still gets its echo reply. MAX_HANDSHAKES sets [TLS] max-handshakes
# (default: the host's own default). Needs python3 and openssl.
set -u

if [ $# -lt 1 ]; then
  echo "usage: tls_half_open.sh BUILD_DIR [COUNT [NOFILE [MAX_HANDSHAKES]]]" >&2
  exit 2
fi
build=$1 count=${2:-600} nofile=${3:-400} most=${4:-}
host=$build/plvk-host/plvk-host
ctl=$build/tools/plvk-ctl
module=$build/connector/libtonq-plvk.so
for tool in python3 openssl; do
  command -v "$tool" >/dev/null || { echo "tls_half_open.sh: needs $tool" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/plvk-half-open-XXXXXX")
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill -KILL "$host_pid" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/host_control.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null || exit 1
chmod 600 "$dir/key.pem"
cat >"$dir/host.ini" <<INI
[Host]
log = $dir/host.log
header-timeout = 120
[TLS]
listen = 127.0.0.1:0
certificate = $dir/cert.pem
key = $dir/key.pem
${most:+max-handshakes = $most}
[Control]
socket = $dir/control.sock
INI

# The limit is the host's alone: the clients below raise their own.
if ! start_host 100 prlimit --nofile="$nofile:$nofile" -- "$host" --config "$dir/host.ini" \
    --listen 127.0.0.1:0 --threads 2 --module "$module"; then
  echo "tls_half_open.sh: plvk-host did not start:" >&2
  cat "$dir/host.stderr" "$dir/host.log" >&2 2>/dev/null
  exit 1
fi

cat >"$dir/clients.py" <<'PY'
import resource, socket, ssl, sys, time

plain, tls, count, pid, ctl, control = sys.argv[1:7]
count = int(count)
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)

def resident():
    with open("/proc/%s/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

def echo():
    try:
        with socket.create_connection(address(plain), timeout=5) as conn:
            conn.sendall(b"POST /echo WPX/1.0\r\nContent-Length: 2\r\n\r\nhi")
            return conn.recv(4096).startswith(b"WPX/1.0 200")
    except OSError:
        return False

def info():
    import subprocess
    out = subprocess.run([ctl, "-s", control, "show", "info"], capture_output=True, text=True)
    return {k: v for k, _, v in (l.partition(": ") for l in out.stdout.splitlines())}

# Warm up what every connection shares: a plain request, a full handshake.
echo()
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
with socket.create_connection(address(tls)) as raw, context.wrap_socket(raw) as conn:
    pass
time.sleep(0.5)
before = resident()
held = []
for _ in range(count):
    conn = socket.create_connection(address(tls))
    conn.sendall(b"\x16")
    held.append(conn)
time.sleep(2)
after = resident()
# Those the host closed read as the end of the stream.
open_ = 0
for conn in held:
    conn.setblocking(False)
    try:
        open_ += conn.recv(1) != b""
    except BlockingIOError:
        open_ += 1
    except OSError:
        pass
served = echo()
shown = info()
delta = after - before
print("half-open connections: %d; held open by the host: %d" % (count, open_))
print("resident: %d KiB before, %d KiB after: %+d KiB" % (before // 1024, after // 1024,
                                                           delta // 1024))
if open_:
    print("per connection held: %.1f KiB" % (delta / open_ / 1024))
print("show info: tls-handshakes %s, tls-max-handshakes %s, conversations %s" % (
    shown.get("tls-handshakes", "-"), shown.get("tls-max-handshakes", "-"),
    shown.get("conversations", "-")))
print("plain client: %s" % ("answered" if served else "NOT answered"))
sys.exit(0 if served else 1)
PY
python3 "$dir/clients.py" "$target" "$tls_target" "$count" "$host_pid" "$ctl" "$dir/control.sock"
status=$?
if ! stop_host 100 "$dir/host.log"; then
  echo "tls_half_open.sh: $stop_fault" >&2
  exit 1
fi
exit "$status"
