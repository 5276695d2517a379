#!/usr/bin/python3
"""Whether clients that hold the console's connection places keep others out.

Starts the display program under Xvfb with a scratch data directory, sets
the console password from loopback (which signs in), then runs each attack
from 8 or 9 loopback addresses (127.0.0.2 and up, 32 connections each, the
most one address may hold) against the console, the HTTPS download page and
the plain one in turn:

  slow-read   each connection pipelines 3000 stylesheet requests (100,000 on
              the download page, which answers most with a short 429) and
              never reads an answer;
  refused     each connection sends a head with a 100,000-byte body that is
              refused at once and never reads the answer; once the server
              has half-closed it, the next one opens, and a byte every
              100 ms finds out when the server has closed the old one;
  churn       9 addresses open connections that never send a head and open
              a new one whenever one is closed.

Beside each attack a separate client from 127.0.0.1 asks for the stylesheet
10 times on a fresh connection (under churn it sends its head 1 s after
connecting) and counts the answers that come within 5 s; the bytes queued in
the server's send buffers after 3 s of each attack are printed too. Last, a
signed-in 5 MB background upload at 150 KB/s, alone and then under churn,
must get its 303. Fails when a client is served fewer than 9 times in 10 or
an upload fails.

  bench/console_fairness.py [program] [--http PORT] [--https PORT]
  (default build/release/apps/server/mirravane-server, ports 80 and 443;
  the scratch directory goes under $HOME)
"""
import argparse
import os
import re
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from free_ports import free_ports  # noqa: E402

ATTACK_ADDRESSES = 8
CHURN_ADDRESSES = 9
PER_ADDRESS = 32
TRIES = 10
ANSWER_WITHIN = 5.0


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


CONTEXT = tls_context()


class Target:
    def __init__(self, name, port, tls, path):
        self.name, self.port, self.tls, self.path = name, port, tls, path

    def connect(self, source, timeout=5.0):
        s = socket.socket()
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.port))
        if self.tls:
            s = CONTEXT.wrap_socket(s)
        return s

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    def get(self):
        return f"GET {self.path} HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode()


def read_answer(s, deadline):
    """The status of the first answer on `s`, or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return int(m.group(1)) if m else None


def served_once(target, late_head):
    deadline = time.monotonic() + ANSWER_WITHIN
    try:
        s = target.connect("127.0.0.1", ANSWER_WITHIN)
        try:
            if late_head:
                time.sleep(1.0)
            s.sendall(target.get())
            return read_answer(s, deadline) == 200
        finally:
            s.close()
    except (OSError, ssl.SSLError):
        return False


class Attack:
    """Attacker threads that keep their connections open or reopen them."""

    def __init__(self, kind, target, addresses):
        self.kind, self.target = kind, target
        self.stop = threading.Event()
        self.threads = [
            threading.Thread(target=self.run, args=(f"127.0.0.{2 + a}",), daemon=True)
            for a in range(addresses)
            for _ in range(PER_ADDRESS)
        ]
        # The download page answers most requests with a short 429: more of
        # them to fill what the server will send.
        self.flood = target.get() * (3000 if target.path.startswith("/admin/") else 100000)
        # Refused connections the server still holds, trickled by one thread.
        self.held, self.held_lock = [], threading.Lock()
        if kind == "refused":
            self.threads.append(threading.Thread(target=self.trickle, daemon=True))

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(10)
        for s in self.held:
            s.close()

    def run(self, source):
        while not self.stop.is_set():
            try:
                s = self.target.connect(source)
            except (OSError, ssl.SSLError):
                self.stop.wait(0.05)
                continue
            opened = time.monotonic()
            kept = False
            try:
                kept = getattr(self, self.kind)(s)
            except (OSError, ssl.SSLError):
                pass
            finally:
                if not kept:
                    s.close()
            if time.monotonic() - opened < 0.05:
                self.stop.wait(0.05)  # closed at once: the address is at its limit

    def slow_read(self, s):
        s.settimeout(None)
        s.sendall(self.flood)  # blocks once the server stops reading
        self.hold_until_closed(s)

    def refused(self, s):
        path = "/admin/login" if self.target.path.startswith("/admin/") else "/"
        s.sendall(
            f"POST {path} HTTP/1.1\r\nHost: {self.target.host}\r\nContent-Length: 100000\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n\r\n".encode()
        )
        # Once the server has answered and half-closed, it keeps the place
        # until its close: hold the connection and open the next one.
        self.hold_until_closed(s)
        with self.held_lock:
            self.held.append(s)
        return True

    def trickle(self):
        """A byte now and then on each held connection finds out, without
        reading, when the server has closed it."""
        while not self.stop.wait(0.1):
            with self.held_lock:
                held, self.held = self.held, []
            alive = []
            for s in held:
                try:
                    s.settimeout(0)
                    s.send(b"x")
                    alive.append(s)
                except (BlockingIOError, ssl.SSLWantWriteError):
                    alive.append(s)
                except (OSError, ssl.SSLError):
                    s.close()
            with self.held_lock:
                self.held.extend(alive)

    def churn(self, s):
        s.settimeout(0.2)
        while not self.stop.is_set():
            try:
                if not s.recv(1):
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue

    def hold_until_closed(self, s):
        p = select.poll()
        p.register(s.fileno(), select.POLLERR | select.POLLHUP | 0x2000)  # 0x2000: POLLRDHUP
        while not self.stop.is_set():
            if p.poll(200):
                return


def queued_to_send(port):
    """Bytes in the send queues of the server's connections on `port`."""
    out = subprocess.run(
        ["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
        capture_output=True, text=True, check=True,
    ).stdout
    return sum(int(line.split()[1]) for line in out.splitlines() if line.strip())


def png(width, height):
    """An RGB PNG of noise: it doesn't compress, so its size is the samples'."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(rows, 1))
        + chunk(b"IEND", b"")
    )


def request(target, text, deadline=30.0):
    s = target.connect("127.0.0.1", deadline)
    try:
        s.sendall(text.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            m = re.search(rb"(?i)content-length: *(\d+)", head)
            if _ and m and len(rest) >= int(m.group(1)):
                break
        return data
    finally:
        s.close()


def sign_in(console):
    origin = f"https://127.0.0.1:{console.port}"
    form = "password=fairness-probe-pw&confirm=fairness-probe-pw"
    answer = request(
        console,
        f"POST /admin/setup HTTP/1.1\r\nHost: {console.host}\r\nOrigin: {origin}\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        f"Content-Length: {len(form)}\r\nConnection: close\r\n\r\n{form}",
    )
    cookie = re.search(rb"(?i)set-cookie: *([^;\r\n]+)", answer)
    if not answer.startswith(b"HTTP/1.1 303") or not cookie:
        sys.exit(f"setup answered {answer[:200]!r}")
    cookie = cookie.group(1).decode()
    page = request(
        console,
        f"GET /admin/ HTTP/1.1\r\nHost: {console.host}\r\nCookie: {cookie}\r\n"
        "Connection: close\r\n\r\n",
    )
    csrf = re.search(rb'name=csrf value="([0-9a-f]+)"', page)
    if not csrf:
        sys.exit("no csrf token on the console page")
    return cookie, csrf.group(1).decode()


def slow_upload(console, cookie, csrf, image, rate):
    """The status of a background upload sent at `rate` bytes a second."""
    boundary = "fairnessprobeboundary"
    body = (
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n{csrf}\r\n"
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"b.png\"\r\n"
        "Content-Type: image/png\r\n\r\n"
    ).encode() + image + f"\r\n--{boundary}--\r\n".encode()
    head = (
        f"POST /admin/background HTTP/1.1\r\nHost: {console.host}\r\nCookie: {cookie}\r\n"
        f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    ).encode()
    start = time.monotonic()
    try:
        s = console.connect("127.0.0.1", 10)
        s.sendall(head)
        step = rate // 10
        for i in range(0, len(body), step):
            s.sendall(body[i : i + step])
            pause = start + (i + step) / rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        status = read_answer(s, time.monotonic() + 60)
        s.close()
    except (OSError, ssl.SSLError) as e:
        return None, f"failed after {time.monotonic() - start:.1f} s: {e}"
    return status, f"{status} after {time.monotonic() - start:.1f} s"



def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("program", nargs="?", default="build/release/apps/server/mirravane-server")
    ap.add_argument("--http", type=int, default=80)
    ap.add_argument("--https", type=int, default=443)
    ap.add_argument("--only", help="comma-separated attacks to run (slow-read,refused,churn,upload)")
    args = ap.parse_args()
    program = os.path.realpath(args.program)
    work = tempfile.mkdtemp(prefix="mv-fairness.", dir=os.path.expanduser("~"))
    procs = []
    try:
        display_r, display_w = os.pipe()
        procs.append(
            subprocess.Popen(
                ["Xvfb", "-displayfd", str(display_w), "-screen", "0", "1280x720x24",
                 "-nolisten", "tcp"],
                pass_fds=(display_w,),
                stderr=subprocess.DEVNULL,
            )
        )
        os.close(display_w)
        display = ":" + os.read(display_r, 64).decode().strip()
        admin, control, media = free_ports(3)
        os.makedirs(f"{work}/data")
        with open(f"{work}/data/config.json", "w") as f:
            f.write(
                f'{{"room_name": "Fairness", "hostname": "127.0.0.1", "ports": {{'
                f'"control": {control}, "admin": {admin}, "media": {media}, '
                f'"http": {args.http}, "https": {args.https}}}}}'
            )
        env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=f"{work}/xdg")
        log = open(f"{work}/log", "w")
        server = subprocess.Popen(
            [program, "--data-dir", f"{work}/data"], env=env, stdout=log, stderr=log
        )
        procs.append(server)
        console = Target("console", admin, True, "/admin/style.css")
        for _ in range(300):
            if served_once(console, False):
                break
            if server.poll() is not None:
                sys.exit(open(f"{work}/log").read())
            time.sleep(0.1)
        targets = [
            console,
            Target("https", args.https, True, "/style.css"),
            Target("http", args.http, False, "/style.css"),
        ]
        for t in targets:
            if not served_once(t, False):
                sys.exit(f"{t.name} on port {t.port} does not answer:\n" + open(f"{work}/log").read())
        only = set((args.only or "slow-read,refused,churn,upload").split(","))
        failed = []
        cookie, csrf = sign_in(console)
        for kind, addresses in (("slow_read", ATTACK_ADDRESSES), ("refused", ATTACK_ADDRESSES),
                                ("churn", CHURN_ADDRESSES)):
            if kind.replace("_", "-") not in only:
                continue
            for t in targets:
                with Attack(kind, t, addresses):
                    time.sleep(3)  # every place taken
                    queued = queued_to_send(t.port)
                    served = sum(served_once(t, kind == "churn") for _ in range(TRIES))
                line = (f"{kind.replace('_', '-'):9} {t.name:7} port {t.port:5}: "
                        f"served {served} of {TRIES}, {queued / 1e6:.1f} MB queued to send")
                print(line, flush=True)
                if served < TRIES - 1:
                    failed.append(line)
                time.sleep(3)  # the attack's connections end
        if "upload" in only:
            image = png(1300, 1300)
            for churn in (False, True):
                with Attack("churn", console, CHURN_ADDRESSES if churn else 0):
                    time.sleep(3 if churn else 0)
                    status, outcome = slow_upload(console, cookie, csrf, image, 150_000)
                line = (f"upload of {len(image) / 1e6:.1f} MB at 150 KB/s "
                        f"{'under churn' if churn else 'alone'}: {outcome}")
                print(line, flush=True)
                if status != 303:
                    failed.append(line)
        if failed:
            sys.exit("failed:\n  " + "\n  ".join(failed))
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
