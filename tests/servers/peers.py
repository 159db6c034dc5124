#!/usr/bin/python3
"""Starts and stops the local servers the integration tests and benchmarks talk to.

  peers.py start FILE   start every peer on free 127.0.0.1 ports, wait until each
                        answers, write their addresses to FILE (JSON), exit 0;
                        on any failure stop what was started and exit 1
  peers.py stop FILE    stop everything FILE records and remove its temporary
                        folder; exit 0 also when it is already gone

Everything a run creates lives in one temporary folder (certificates, static
files, nginx prefix, logs). Every process gets its own process group and carries
DZ_PEERS_RUN=<run id> in its environment, so stop finds all of them, even
workers that outlived their master. A small watchdog stops the run by itself
when FILE disappears (say, the build folder was removed) or after
DZ_PEERS_MAX_SECONDS (default 6 hours). The keys of FILE are listed in README.md.
"""

import datetime
import grp
import json
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = sys.executable or "/usr/bin/python3"
START_TIMEOUT = float(os.environ.get("DZ_PEERS_START_TIMEOUT", "60"))
MARKER = "DZ_PEERS_RUN"
SLOW_RATE = 256 * 1024  # bytes per second under /slow/


class StartError(Exception):
    pass


def log(msg):
    print("peers: " + msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def proc_start_time(pid):
    """The kernel's start time of pid (clock ticks since boot), or None if gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may contain spaces and parentheses: split after the last ')'.
    return int(stat[stat.rindex(b")") + 2:].split()[19])


def marked_pids(run_id):
    """Every live process that carries this run's marker."""
    needle = ("%s=%s" % (MARKER, run_id)).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def terminate_run(state, grace=5.0):
    """Stops every process of the run: the recorded groups, then any marked stragglers."""
    run_id = state.get("run_id")
    groups = {}
    for p in state.get("processes", []):
        if proc_start_time(p["pid"]) == p.get("start_time"):
            groups[p["pid"]] = p.get("stop_signal", signal.SIGTERM)  # each leads its own group
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pgid, first in groups.items():
            try:
                os.killpg(pgid, first if sig == signal.SIGTERM else sig)
            except OSError:
                pass
        pids = marked_pids(run_id) if run_id else []
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + (grace if sig == signal.SIGTERM else 2.0)
        while time.monotonic() < deadline:
            alive = [g for g in groups if group_alive(g)]
            if not alive and not (run_id and marked_pids(run_id)):
                return
            time.sleep(0.05)


def group_alive(pgid):
    """Whether any process of the group still runs. Zombies do not count: once
    orphaned they wait for init to reap them, which some containers do slowly."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] not in (b"Z", b"X"):
            return True
    return False


def remove_tmp(state):
    tmp = state.get("tmp_dir")
    # Only ever remove a folder this script made.
    if tmp and os.path.basename(tmp).startswith("dz-peers-") and os.path.isdir(tmp):
        shutil.rmtree(tmp, ignore_errors=True)


class Run:
    def __init__(self, file):
        self.file = file
        self.tmp = tempfile.mkdtemp(prefix="dz-peers-")
        self.run_id = "%s-%d" % (os.path.basename(self.tmp), os.getpid())
        self.state = {"run_id": self.run_id, "tmp_dir": self.tmp, "ready": False,
                      "processes": []}
        self.children = {}
        self.save()

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def save(self):
        write_json(self.file, self.state)

    def spawn(self, name, argv, cwd=None, pass_fds=(), stop_signal=signal.SIGTERM):
        env = dict(os.environ)
        env[MARKER] = self.run_id
        env.pop("GUNICORN_CMD_ARGS", None)
        logf = open(self.path("logs", name + ".log"), "ab")
        try:
            # Own session: ctest must not wait on our pipes, and a signal to the
            # group reaches the workers too.
            proc = subprocess.Popen(argv, cwd=cwd or self.tmp, env=env,
                                    stdin=subprocess.DEVNULL, stdout=logf,
                                    stderr=subprocess.STDOUT, pass_fds=pass_fds,
                                    start_new_session=True)
        finally:
            logf.close()
        self.children[name] = proc
        self.state["processes"].append({"name": name, "pid": proc.pid,
                                        "start_time": proc_start_time(proc.pid),
                                        "stop_signal": int(stop_signal)})
        self.save()
        return proc

    def forget(self, name):
        self.children.pop(name, None)
        self.state["processes"] = [p for p in self.state["processes"] if p["name"] != name]
        self.save()

    def check_alive(self, name):
        proc = self.children[name]
        if proc.poll() is not None:
            raise StartError("%s exited with status %s; its log:\n%s"
                             % (name, proc.returncode, self.tail_log(name)))

    def tail_log(self, name, limit=3000):
        try:
            with open(self.path("logs", name + ".log"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-limit:]
        except OSError:
            return "(no log)"


def write_json(file, obj):
    tmp = "%s.%d.tmp" % (file, os.getpid())
    with open(tmp, "w") as f:
        json.dump(obj, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(tmp, file)


def read_json(file):
    try:
        with open(file) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def deadline_left(deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise StartError("peers did not come up within %.0f s" % START_TIMEOUT)
    return left


def wait_for(run, name, check, deadline):
    """Polls check() until it returns a true value; the process must stay alive meanwhile."""
    last = None
    while True:
        run.check_alive(name)
        try:
            result = check()
            if result:
                return result
        except Exception as e:  # noqa: BLE001 - anything means "not yet"
            last = e
        if time.monotonic() > deadline:
            raise StartError("%s did not answer in time (last error: %s); its log:\n%s"
                             % (name, last, run.tail_log(name)))
        time.sleep(0.05)


def read_ready_file(path):
    return read_json(path)


# Never through a proxy named in the environment: the peers are on loopback.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_ok(url):
    with _OPENER.open(url, timeout=2) as r:
        r.read()
        return r.status == 200


def tls_handshake(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        with ctx.wrap_socket(s):
            return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- certificates

OPENSSL_CNF = """\
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ ca ]
default_ca = peers_ca
[ peers_ca ]
dir = {ca_dir}
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir/issued
default_md = sha256
policy = any_policy
unique_subject = no
copy_extensions = none
[ any_policy ]
commonName = supplied
[ v3_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ server_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $ENV::DZ_PEERS_SAN
authorityKeyIdentifier = keyid
"""


def openssl(run, *args, san="IP:127.0.0.1"):
    env = dict(os.environ, OPENSSL_CONF=run.path("certs", "openssl.cnf"), DZ_PEERS_SAN=san)
    res = subprocess.run(["openssl", *args], cwd=run.path("certs"), env=env,
                         stdin=subprocess.DEVNULL, capture_output=True)
    if res.returncode != 0:
        raise StartError("openssl %s failed:\n%s" % (args[0], res.stderr.decode(errors="replace")))


def asn1_time(delta_days):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=delta_days)
    return t.strftime("%Y%m%d%H%M%SZ")


def make_certificates(run):
    """A CA, then leaf certificates for the good and the deliberately bad TLS ports."""
    d = run.path("certs")
    os.makedirs(os.path.join(d, "ca", "issued"))
    with open(os.path.join(d, "openssl.cnf"), "w") as f:
        f.write(OPENSSL_CNF.format(ca_dir=os.path.join(d, "ca")))
    open(os.path.join(d, "ca", "index.txt"), "w").close()
    with open(os.path.join(d, "ca", "serial"), "w") as f:
        f.write("1000\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(run, "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem",
            "-subj", "/CN=Durizovad Test Peers CA", "-days", "30", "-extensions", "v3_ca")
    # The last name is an international one in its ASCII form ("bücher"), under
    # .localhost, which curl takes to the loopback address.
    good = "IP:127.0.0.1,DNS:localhost,DNS:xn--bcher-kva.localhost"
    leaves = {
        # name: (subjectAltName, valid from, valid until) in days from now
        "server": (good, -1, 30),
        "expired": (good, -30, -1),
        "not_yet_valid": (good, 10, 40),
        "wrong_host": ("DNS:wrong-host.invalid", -1, 30),
    }
    for name, (san, start, end) in leaves.items():
        openssl(run, "req", "-new", *ec, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name, san=san)
        openssl(run, "ca", "-batch", "-notext", "-in", name + ".csr", "-out", name + ".pem",
                "-cert", "ca.pem", "-keyfile", "ca.key", "-extensions", "server_ext",
                "-startdate", asn1_time(start), "-enddate", asn1_time(end), san=san)
    # Self-signed: a leaf that is its own issuer, trusted by nobody.
    openssl(run, "req", "-x509", *ec, "-keyout", "selfsigned.key", "-out", "selfsigned.pem",
            "-subj", "/CN=selfsigned", "-days", "30", "-extensions", "server_ext",
            san=good)
    return {n: (os.path.join(d, n + ".pem"), os.path.join(d, n + ".key"))
            for n in ["ca", "selfsigned"] + list(leaves)}


# ---------------------------------------------------------------- static files

FILES = {
    "1k": ("1k.bin", 1024),
    "4m": ("4m.bin", 4 * 1024 * 1024),
    "empty": ("empty.bin", 0),
    "text": ("text.txt", None),
    # Some megabytes of numbered lines (nginx gzips text on the way out).
    "lines": ("lines.txt", None),
}


def make_static(run):
    d = run.path("static")
    os.makedirs(d)
    for _key, (name, size) in FILES.items():
        with open(os.path.join(d, name), "wb") as f:
            if name == "lines.txt":
                f.write(b"".join(b"line %07d of the numbered text\n" % i for i in range(320000)))
            elif size is None:
                lines = ("line %05d: the quick brown fox jumps over the lazy dog\n" % i
                         for i in range(2000))
                f.write("".join(lines).encode())
            elif size:
                f.write(os.urandom(size))
    return d


# ---------------------------------------------------------------- nginx

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 2;
{user}
pid {pid};
error_log {error_log} warn;
events {{ worker_connections 4096; }}
http {{
  types {{
    text/plain txt;
    text/html html;
    application/json json;
    application/octet-stream bin;
  }}
  default_type application/octet-stream;
  access_log off;
  server_tokens off;
  client_body_temp_path {client_body};
  proxy_temp_path {proxy};
  fastcgi_temp_path {fastcgi};
  uwsgi_temp_path {uwsgi};
  scgi_temp_path {scgi};
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  gzip on;
  gzip_types text/plain application/json;
  gzip_min_length 256;
  gzip_vary on;
  ssl_protocols TLSv1.2 TLSv1.3;
{servers}
}}
"""

NGINX_SERVER = """\
  server {{
    listen 127.0.0.1:{port}{ssl};
{cert}    root {static};
    location /slow/ {{
      alias {static_slash};
      limit_rate {rate};
    }}
  }}
"""

# httpbin over HTTP/2: nginx ends TLS and h2 and hands each request on to
# httpbin over HTTP/1.1, its body whole (so a body of unknown length arrives
# sized) and its answer as it comes (so /drip and /stream keep their pace).
# No gzip of its own: httpbin's answers keep their codings.
NGINX_HTTPBIN_H2 = """\
  server {{
    listen 127.0.0.1:{port} ssl http2;
{cert}    gzip off;
    client_max_body_size 0;
    location / {{
      proxy_pass http://127.0.0.1:{httpbin_port};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host:$server_port;
      proxy_buffering off;
      proxy_read_timeout 300s;
    }}
  }}
"""


def nginx_quote(path):
    """A path as an nginx string, safe with spaces and quotes in TMPDIR."""
    return '"%s"' % path.replace("\\", "\\\\").replace('"', '\\"')


def nginx_config(run, static, certs, ports, httpbin_port):
    servers = []
    for key, port in ports.items():
        if key == "httpbin_h2":
            pem, pkey = certs["server"]
            cert = "    ssl_certificate %s;\n    ssl_certificate_key %s;\n" % (
                nginx_quote(pem), nginx_quote(pkey))
            servers.append(NGINX_HTTPBIN_H2.format(port=port, cert=cert, httpbin_port=httpbin_port))
            continue
        cert = ""
        ssl_flag = ""
        if key != "nginx_http":
            name = {"nginx_https": "server", "nginx_https_h2": "server",
                    "nginx_https_expired": "expired",
                    "nginx_https_not_yet_valid": "not_yet_valid",
                    "nginx_https_selfsigned": "selfsigned",
                    "nginx_https_wrong_host": "wrong_host"}[key]
            pem, pkey = certs[name]
            cert = "    ssl_certificate %s;\n    ssl_certificate_key %s;\n" % (
                nginx_quote(pem), nginx_quote(pkey))
            # The HTTP/2 port offers h2 (and http/1.1) by ALPN; the others only http/1.1.
            ssl_flag = " ssl http2" if key == "nginx_https_h2" else " ssl"
        servers.append(NGINX_SERVER.format(port=port, ssl=ssl_flag, cert=cert,
                                           static=nginx_quote(static),
                                           static_slash=nginx_quote(static + "/"),
                                           rate=SLOW_RATE))
    user = ""
    if os.geteuid() == 0:
        # As root the master would hand workers to "nobody", who cannot read our
        # 0700 folder; keep them as the invoking user instead.
        user = "user %s %s;" % (pwd.getpwuid(os.geteuid()).pw_name,
                                grp.getgrgid(os.getegid()).gr_name)
    paths = {name: nginx_quote(run.path("nginx", name))
             for name in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")}
    return NGINX_CONF.format(user=user, pid=nginx_quote(run.path("nginx", "nginx.pid")),
                             error_log=nginx_quote(run.path("logs", "nginx-error.log")),
                             servers="".join(servers), **paths)


NGINX_KEYS = ["nginx_http", "nginx_https", "nginx_https_h2", "httpbin_h2", "nginx_https_expired", "nginx_https_not_yet_valid",
              "nginx_https_selfsigned", "nginx_https_wrong_host"]


def system_program(name):
    """A program by name, looked up also where Debian keeps the system's own
    (/usr/sbin, /sbin), which are not on the search path of ordinary users."""
    path = os.environ.get("PATH", os.defpath) + os.pathsep + os.pathsep.join(("/usr/sbin", "/sbin"))
    return shutil.which(name, path=path) or name


def start_nginx(run, static, certs, httpbin_port, deadline):
    os.makedirs(run.path("nginx"), exist_ok=True)
    # nginx cannot take a listening socket from us, so ports are probed free and
    # may be taken by someone else before nginx binds them: retry on that.
    for attempt in range(6):
        ports = {}
        while len(set(ports.values())) != len(NGINX_KEYS):
            ports = {k: free_port() for k in NGINX_KEYS}
        conf = run.path("nginx", "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_config(run, static, certs, ports, httpbin_port))
        name = "nginx"
        proc = run.spawn(name, [system_program("nginx"), "-p", run.path("nginx") + "/", "-c", conf,
                                "-e", run.path("logs", "nginx-error.log")])

        def up():
            if not http_ok("http://127.0.0.1:%d/1k.bin" % ports["nginx_http"]):
                return False
            return all(tls_handshake(ports[k]) for k in NGINX_KEYS if k != "nginx_http")
        try:
            wait_for(run, name, up, deadline)
            return ports
        except StartError:
            log_text = run.tail_log(name)
            if proc.poll() is not None and "Address already in use" in log_text and attempt < 5:
                run.forget(name)
                continue
            raise
    raise StartError("nginx found no free ports")


# ---------------------------------------------------------------- start / stop

def start(file):
    file = os.path.abspath(file)
    old = read_json(file)
    if old and old.get("run_id"):
        log("stopping an earlier run recorded in %s" % file)
        stop(file)
    os.makedirs(os.path.dirname(file), exist_ok=True)
    began = time.monotonic()
    deadline = began + START_TIMEOUT
    run = Run(file)
    try:
        os.makedirs(run.path("logs"))
        # httpbin comes up slowest (it imports a web framework), so it goes first
        # and the certificates are made while it loads. It gets its listening
        # socket from us: no window in which another program could take the port.
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        httpbin_port = sock.getsockname()[1]
        sock.set_inheritable(True)
        run.spawn("httpbin", [PYTHON, "-m", "gunicorn", "--bind", "fd://%d" % sock.fileno(),
                              "--worker-class", "gthread", "--workers", "2", "--threads", "48",
                              "--timeout", "120", "--graceful-timeout", "2",
                              "--log-level", "warning", "httpbin:app"],
                  pass_fds=(sock.fileno(),),
                  # A graceful gunicorn stop waits seconds for idle keep-alive
                  # connections; a test server has nothing worth the wait.
                  stop_signal=signal.SIGKILL)
        sock.close()

        certs = make_certificates(run)
        static = make_static(run)

        faults_ready = run.path("faults.json")
        run.spawn("faults", [PYTHON, os.path.join(HERE, "faults.py"), "--ready-file", faults_ready,
                             "--cert", certs["server"][0], "--key", certs["server"][1]])
        ws_ready = run.path("ws.json")
        run.spawn("ws", [PYTHON, os.path.join(HERE, "ws_echo.py"), "--ready-file", ws_ready,
                         "--cert", certs["server"][0], "--key", certs["server"][1]])

        nginx_ports = start_nginx(run, static, certs, httpbin_port, deadline)
        httpbin = "http://127.0.0.1:%d" % httpbin_port
        wait_for(run, "httpbin", lambda: http_ok(httpbin + "/get"), deadline)
        faults = wait_for(run, "faults", lambda: read_ready_file(faults_ready), deadline)
        ws = wait_for(run, "ws", lambda: read_ready_file(ws_ready), deadline)

        info = {
            "httpbin": httpbin,
            "ca_cert": certs["ca"][0],
            "selfsigned_cert": certs["selfsigned"][0],
            "static_dir": static,
            "files": {key: "/" + name for key, (name, _size) in FILES.items()},
            "slow_prefix": "/slow",
            "slow_rate": SLOW_RATE,
            "fault": {name: "%s://127.0.0.1:%d" % ("https" if name in ("h2_reset", "h2_goaway", "h2_close", "raw_reply_tls") else "http", port)
                      for name, port in faults.items()},
            "ws": "ws://127.0.0.1:%d" % ws["ws"],
            "wss": "wss://127.0.0.1:%d" % ws["wss"],
        }
        for key, port in nginx_ports.items():
            info[key] = "%s://127.0.0.1:%d" % ("http" if key == "nginx_http" else "https", port)
        run.state.update(info)

        # The watchdog is the last process: it reads the finished record.
        run.state["ready"] = True
        run.save()
        # The watchdog works from its own copy, so it can clean up even when the
        # record is gone before it first looks.
        write_json(run.path("run.json"), run.state)
        run.spawn("watchdog", [PYTHON, os.path.abspath(__file__), "watch", file,
                               run.path("run.json")])
        log("started in %.1f s, addresses in %s" % (time.monotonic() - began, file))
        return 0
    except Exception as e:  # noqa: BLE001 - whatever went wrong, leave nothing running
        log("start failed: %s" % (e if isinstance(e, (StartError, OSError)) else repr(e)))
        terminate_run(run.state)
        remove_tmp(run.state)
        try:
            os.unlink(file)
        except OSError:
            pass
        return 1


def stop(file):
    state = read_json(file)
    if not state:
        return 0
    terminate_run(state)
    remove_tmp(state)
    try:
        # Only remove the record if it still describes the run we just stopped.
        current = read_json(file)
        if current and current.get("run_id") == state.get("run_id"):
            os.unlink(file)
    except OSError:
        pass
    return 0


def watch(file, own_copy):
    """Stops the run when its record is gone or replaced, or when it is too old."""
    limit = float(os.environ.get("DZ_PEERS_MAX_SECONDS", str(6 * 3600)))
    began = time.monotonic()
    state = read_json(own_copy)
    if not state:
        return 1
    run_id = state["run_id"]
    # Our own group is in the record too; leave it out so we survive our own sweep.
    state["processes"] = [p for p in state.get("processes", []) if p["pid"] != os.getpid()]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        time.sleep(1)
        current = read_json(file)
        # A record that is briefly unreadable (mid-replace) is not a reason to stop.
        if current is None and os.path.exists(file):
            continue
        if (current or {}).get("run_id") != run_id or time.monotonic() - began > limit:
            break
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    terminate_run(state)
    remove_tmp(state)
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] in ("start", "stop"):
        return start(argv[2]) if argv[1] == "start" else stop(argv[2])
    if len(argv) == 4 and argv[1] == "watch":
        return watch(argv[2], argv[3])
    print("usage: peers.py start FILE | peers.py stop FILE", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
