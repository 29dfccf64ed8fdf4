#!/usr/bin/env python3
"""HTTPS for the Windows test server under wine: a TLS front end on Linux.

The mingw build of the test server has no TLS library, so its HTTPS servers ask this front end
to terminate TLS for them. A test server connects to the control port, sends
"front <plain port> <loopback|other-host>" and reads back the TLS port it should name in its
URLs; the front end relays every TLS connection it accepts there to one new plain connection to
that port, byte for byte, and closes one side as soon as the other closes, so dropped
connections, stalls and cut bodies reach the client as the server made them. Closing the
control connection ends that listener and its connections. "ping" answers "pong".

The certificates are made for the run with the openssl CLI: a CA (added to the host's bundle of
trusted roots for the run, which wine's WinHTTP reads on every start) and two server
certificates, one for 127.0.0.1 and localhost, one for other-host.test only, as the Linux test
server has them.

  tls_front.py start STATE [--untrusted]   make the certificates, trust the CA, start the
                                           daemon; it lives until `stop` or until the process
                                           that ran `start` (ctest) is gone
  tls_front.py stop STATE                  stop it; the CA leaves the host's bundle again

STATE is a folder of this run: the certificates, the daemon's pid and log, and "address"
(127.0.0.1:PORT of the control port, while the daemon serves). --untrusted leaves the CA out of
the bundle: every HTTPS request must then fail certificate checking.
"""

import contextlib
import fcntl
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

# wine's crypt32 reads its roots from the host's bundle on every start. The CA goes into that
# file directly, not through /usr/local/share/ca-certificates and update-ca-certificates: that
# one's hooks put a new CA into Java's store as well, and never take a removed one out again.
HOST_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# What each daemon added (<pid>.pem), so that a later start can take out what a killed one left.
RECORDS = "/var/tmp/velmora-test-ca"
START_DEADLINE_S = 60
STOP_DEADLINE_S = 60
CHUNK = 65536

CERTIFICATES = {  # name -> subjectAltName
    # wine's crypt32 matches a host only against DNS names (12038, "CN invalid", for an IP
    # entry), so 127.0.0.1 is there as both.
    "loopback": "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost",
    "other-host": "DNS:other-host.test",
}


def log(message):
    print(f"tls_front: {message}", flush=True)


# ---- certificates and the host's store ----------------------------------------------------


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(state):
    ca_key, ca_crt = (os.path.join(state, f) for f in ("ca.key", "ca.crt"))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca_key, "-out", ca_crt, "-days", "7",
            "-subj", f"/O=Velmora test/CN=Velmora wine test CA {os.getpid()}-{time.time_ns()}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, alt_names in CERTIFICATES.items():
        key, csr, crt, ext = (os.path.join(state, name + s) for s in (".key", ".csr", ".crt", ".ext"))
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    f"extendedKeyUsage=serverAuth\nsubjectAltName={alt_names}\n"
                    "authorityKeyIdentifier=keyid:always\n")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", csr, "-subj", f"/O=Velmora test/CN={name}")
        openssl("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
                "-days", "7", "-extfile", ext, "-out", crt)


@contextlib.contextmanager
def store_lock():
    """One change of the host's bundle at a time, across runs (a lock on its folder, which
    leaves no file behind)."""
    folder = os.open(os.path.dirname(HOST_BUNDLE), os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(folder, fcntl.LOCK_EX)
        yield
    finally:
        os.close(folder)


def rewrite_bundle(change):
    with open(HOST_BUNDLE, "rb") as f:
        before = f.read()
    after = change(before)
    if after == before:
        return
    temporary = os.path.join(os.path.dirname(HOST_BUNDLE), ".velmora-test-ca.tmp")
    with open(temporary, "wb") as f:
        f.write(after)
    os.chmod(temporary, os.stat(HOST_BUNDLE).st_mode & 0o7777)
    os.replace(temporary, HOST_BUNDLE)


def record_path(pid):
    return os.path.join(RECORDS, f"{pid}.pem")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def is_daemon(pid):
    """True while pid is a front end daemon (and not a process that got its pid since)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return False
    return any(a.endswith(b"tls_front.py") for a in args) and b"serve" in args


def trust(ca_crt, pid):
    with open(ca_crt, "rb") as f:
        pem = f.read()
    with store_lock():
        os.makedirs(RECORDS, exist_ok=True)
        with open(record_path(pid), "wb") as f:
            f.write(pem)
        rewrite_bundle(lambda bundle: bundle + (b"" if bundle.endswith(b"\n") else b"\n") + pem)


def untrust(pids):
    """Takes the CAs these daemons added out of the host's bundle again."""
    with store_lock():
        for pid in pids:
            try:
                with open(record_path(pid), "rb") as f:
                    pem = f.read()
            except FileNotFoundError:
                continue
            rewrite_bundle(lambda bundle: bundle.replace(pem, b"", 1))
            os.remove(record_path(pid))
        with contextlib.suppress(FileNotFoundError, OSError):
            os.rmdir(RECORDS)  # only once it is empty


def sweep_leftovers():
    """CAs of daemons that were killed before they could take theirs out again."""
    try:
        names = os.listdir(RECORDS)
    except FileNotFoundError:
        return
    dead = [int(m.group(1)) for m in (re.fullmatch(r"(\d+)\.pem", n) for n in names)
            if m and not is_daemon(int(m.group(1)))]
    if dead:
        log(f"removing CAs left by earlier runs: {dead}")
        untrust(dead)


# ---- the relay ------------------------------------------------------------------------------


def close_socket(s):
    with contextlib.suppress(OSError):
        s.shutdown(socket.SHUT_RDWR)
    s.close()


def flush(out_bio, client):
    data = out_bio.read()
    if data:
        client.sendall(data)


def handshake(tls, in_bio, out_bio, client):
    while True:
        try:
            tls.do_handshake()
            flush(out_bio, client)
            return True
        except ssl.SSLWantReadError:
            flush(out_bio, client)
            data = client.recv(CHUNK)
            if not data:
                return False
            in_bio.write(data)


def drain(tls, upstream):
    """Passes on what the TLS side holds decrypted; False once it says the client has closed."""
    while True:
        try:
            plain = tls.read(CHUNK)
        except ssl.SSLWantReadError:
            return True
        except ssl.SSLZeroReturnError:
            return False
        if not plain:
            return False
        upstream.sendall(plain)


def client_to_upstream(tls, in_bio, out_bio, client, upstream):
    """False once the client has closed (what it sent before is passed on first)."""
    data = client.recv(CHUNK)
    if data:
        in_bio.write(data)
    if not drain(tls, upstream):
        return False
    flush(out_bio, client)
    return bool(data)


def upstream_to_client(tls, out_bio, client, upstream):
    """False once the server has closed (what it sent before is passed on first)."""
    data = upstream.recv(CHUNK)
    if not data:
        return False
    tls.write(data)
    flush(out_bio, client)
    return True


def relay(context, client, upstream):
    """One TLS connection <-> one plain one, until either side closes. Like the Linux test
    server, the TLS side is closed without a close_notify: a cut stays a cut."""
    in_bio, out_bio = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(in_bio, out_bio, server_side=True)
    try:
        if not handshake(tls, in_bio, out_bio, client):
            return
        # The client's first request can come with the end of its handshake.
        if not drain(tls, upstream):
            return
        flush(out_bio, client)
        while True:
            ready, _, _ = select.select([client, upstream], [], [])
            if client in ready and not client_to_upstream(tls, in_bio, out_bio, client, upstream):
                return
            if upstream in ready and not upstream_to_client(tls, out_bio, client, upstream):
                return
    except (OSError, ssl.SSLError, ValueError):
        return  # a failed handshake (the client refused the certificate), a reset, a teardown
    finally:
        close_socket(client)
        close_socket(upstream)


class Front:
    """One TLS listener for one plain port, alive while its control connection is open."""

    def __init__(self, context, plain_port):
        self.context, self.plain_port = context, plain_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open_sockets = set()
        self.threads = [threading.Thread(target=self.accept_loop, daemon=True)]
        self.threads[0].start()

    def accept_loop(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            # Connect at once, before the handshake: the server counts a connection for every
            # TLS connection, also one whose certificate the client then refuses.
            try:
                upstream = socket.create_connection(("127.0.0.1", self.plain_port), timeout=10)
                upstream.settimeout(None)
            except OSError:
                close_socket(client)
                continue
            with self.lock:
                self.open_sockets.update((client, upstream))
                t = threading.Thread(target=self.run_relay, args=(client, upstream), daemon=True)
                self.threads.append(t)
            t.start()

    def run_relay(self, client, upstream):
        relay(self.context, client, upstream)
        with self.lock:
            self.open_sockets.difference_update((client, upstream))

    def close(self):
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        with self.lock:
            for s in list(self.open_sockets):
                with contextlib.suppress(OSError):
                    s.shutdown(socket.SHUT_RDWR)
            threads = list(self.threads)
        for t in threads:
            t.join(timeout=10)


def serve_control(connection, contexts):
    front = None
    try:
        reader = connection.makefile("rb")
        for line in reader:
            words = line.decode("ascii", "replace").split()
            if words == ["ping"]:
                connection.sendall(b"pong\n")
            elif len(words) == 3 and words[0] == "front" and front is None and words[2] in contexts:
                front = Front(contexts[words[2]], int(words[1]))
                connection.sendall(f"{front.port}\n".encode())
            else:
                connection.sendall(b"error\n")
    except (OSError, ValueError):
        pass
    finally:
        if front is not None:
            front.close()
        connection.close()


# ---- the daemon -----------------------------------------------------------------------------


def contexts_of(state):
    contexts = {}
    for name in CERTIFICATES:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(os.path.join(state, name + ".crt"), os.path.join(state, name + ".key"))
        contexts[name] = context
    return contexts


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def serve(state, watched_pid, trusted):
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    contexts = contexts_of(state)
    try:
        if trusted:
            trust(os.path.join(state, "ca.crt"), os.getpid())
        control = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=accept_control, args=(control, contexts), daemon=True).start()
        write_atomically(os.path.join(state, "address"), f"127.0.0.1:{control.getsockname()[1]}\n")
        log(f"serving on 127.0.0.1:{control.getsockname()[1]} for pid {watched_pid}"
            + ("" if trusted else ", CA not trusted"))
        while not stop.wait(1.0) and alive(watched_pid):
            pass
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(state, "address"))
        if trusted:
            untrust([os.getpid()])
        log("stopped" + ("; the CA is out of the host's bundle" if trusted else ""))


def accept_control(control, contexts):
    while True:
        try:
            connection, _ = control.accept()
        except OSError:
            return
        threading.Thread(target=serve_control, args=(connection, contexts), daemon=True).start()


# ---- start and stop -------------------------------------------------------------------------


def daemon_pid(state):
    try:
        with open(os.path.join(state, "pid")) as f:
            return int(f.read())
    except (FileNotFoundError, ValueError):
        return None


def stop(state):
    pid = daemon_pid(state)
    if pid is None:
        return 0
    if is_daemon(pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_DEADLINE_S
        while is_daemon(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if is_daemon(pid):
            log(f"daemon {pid} ignored SIGTERM; killing it")
            os.kill(pid, signal.SIGKILL)
    untrust([pid])  # whatever it could not remove itself
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(state, "address"))
    os.remove(os.path.join(state, "pid"))
    return 0


def start(state, trusted):
    os.makedirs(state, exist_ok=True)
    if trusted and not os.access(HOST_BUNDLE, os.W_OK):
        log(f"cannot add a CA to {HOST_BUNDLE} (not root?): no TLS front end, HTTPS cases skip")
        return 0
    stop(state)  # a daemon of an earlier run of this build that was never stopped
    sweep_leftovers()
    make_certificates(state)
    with open(os.path.join(state, "log"), "ab") as out:
        daemon = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "serve", state, str(os.getppid()),
             "trusted" if trusted else "untrusted"],
            stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
    write_atomically(os.path.join(state, "pid"), str(daemon.pid))
    address = os.path.join(state, "address")
    deadline = time.monotonic() + START_DEADLINE_S
    while not os.path.exists(address):
        if daemon.poll() is not None or time.monotonic() > deadline:
            log(f"the daemon did not start; see {os.path.join(state, 'log')}")
            stop(state)
            return 1
        time.sleep(0.05)
    with open(address) as f:
        log(f"TLS front end at {f.read().strip()}" + ("" if trusted else " (CA not trusted)"))
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "start" and argv[2:] in ([], ["--untrusted"]):
        return start(os.path.abspath(argv[1]), trusted=argv[2:] == [])
    if len(argv) == 2 and argv[0] == "stop":
        return stop(os.path.abspath(argv[1]))
    if len(argv) == 4 and argv[0] == "serve":
        serve(argv[1], int(argv[2]), argv[3] == "trusted")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
