#!/usr/bin/python3
"""Memory of the certificate services, on loopback: tarvex's RSS with 10,000 on-demand names
fetched from an `http` endpoint, with those 10,000 certificates stapled by the OCSP service
(a local responder signs a response for each), and after 100,000 handshakes with random
server names, which the on-demand limits must turn away without growth.

    bench/tls_memory.py [build-dir]   (env: NAMES=10000 RANDOM_NAMES=100000 CLIENTS=16)
"""

import concurrent.futures
import datetime
import http.server
import json
import os
import random
import socket
import ssl
import string
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509 import ocsp
from cryptography.x509.oid import NameOID

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build")
NAMES = int(os.environ.get("NAMES", "10000"))
RANDOM_NAMES = int(os.environ.get("RANDOM_NAMES", "100000"))
CLIENTS = int(os.environ.get("CLIENTS", "16"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


OCSP_PORT, ENDPOINT_PORT, PORT = free_port(), free_port(), free_port()
NOW = datetime.datetime.utcnow()
CA_KEY = ec.generate_private_key(ec.SECP256R1())
CA_NAME = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Memory-CA")])
CA = (x509.CertificateBuilder().subject_name(CA_NAME).issuer_name(CA_NAME)
      .public_key(CA_KEY.public_key()).serial_number(x509.random_serial_number())
      .not_valid_before(NOW - datetime.timedelta(hours=1))
      .not_valid_after(NOW + datetime.timedelta(days=2))
      .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
      .sign(CA_KEY, hashes.SHA256()))
CA_PEM = CA.public_bytes(serialization.Encoding.PEM).decode()
LEAF_KEY = ec.generate_private_key(ec.SECP256R1())  # one key for every leaf: signing is the cost
LEAF_KEY_PEM = LEAF_KEY.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()).decode()
ISSUED = {}  # serial -> certificate
COUNTS = {"records": 0, "ocsp": 0}
LOCK = threading.Lock()


def issue(name):
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(CA_NAME).public_key(LEAF_KEY.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(NOW - datetime.timedelta(hours=1))
            .not_valid_after(NOW + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .add_extension(x509.AuthorityInformationAccess([x509.AccessDescription(
                x509.oid.AuthorityInformationAccessOID.OCSP,
                x509.UniformResourceIdentifier(f"http://127.0.0.1:{OCSP_PORT}/"))]),
                critical=False)
            .sign(CA_KEY, hashes.SHA256()))
    with LOCK:
        ISSUED[cert.serial_number] = cert
    return cert


class Peer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, kind):
        self.send_response(status)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):  # the certificate endpoint
        domain = self.path.partition("domain=")[2]
        if not domain.startswith("name-"):
            return self.answer(404, b"", "text/plain")
        cert = issue(domain)
        body = json.dumps({"certificate": cert.public_bytes(serialization.Encoding.PEM).decode()
                           + CA_PEM, "private_key": LEAF_KEY_PEM}).encode()
        with LOCK:
            COUNTS["records"] += 1
        self.answer(200, body, "application/json")

    def do_POST(self):  # the OCSP responder
        request = ocsp.load_der_ocsp_request(
            self.rfile.read(int(self.headers.get("content-length", "0"))))
        cert = ISSUED.get(request.serial_number)
        if cert is None:
            return self.answer(404, b"", "text/plain")
        response = (ocsp.OCSPResponseBuilder()
                    .add_response(cert=cert, issuer=CA, algorithm=hashes.SHA256(),
                                  cert_status=ocsp.OCSPCertStatus.GOOD,
                                  this_update=datetime.datetime.utcnow(),
                                  next_update=datetime.datetime.utcnow() + datetime.timedelta(days=1),
                                  revocation_time=None, revocation_reason=None)
                    .responder_id(ocsp.OCSPResponderEncoding.HASH, CA)
                    .sign(CA_KEY, hashes.SHA256()))
        with LOCK:
            COUNTS["ocsp"] += 1
        self.answer(200, response.public_bytes(serialization.Encoding.DER),
                    "application/ocsp-response")

    def log_message(self, *args):
        pass


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE


def handshake(name):
    """True when the handshake went through."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as raw:
            with CONTEXT.wrap_socket(raw, server_hostname=name):
                return True
    except (OSError, ssl.SSLError):
        return False


def handshakes(names):
    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        return sum(pool.map(handshake, names, chunksize=64))


def wait_until(check, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end and not check():
        time.sleep(0.5)
    return check()


def main():
    for port in (OCSP_PORT, ENDPOINT_PORT):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Peer)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    work = Path(tempfile.mkdtemp())
    conf = work / "tarvex.conf"
    conf.write_text(f"""*:{PORT} {{
    tls {{
        provider http
        url "http://127.0.0.1:{ENDPOINT_PORT}/cert"
        on_demand
    }}
}}
""")
    log = open(work / "tarvex.log", "wb")
    proc = subprocess.Popen([str(BUILD / "bin" / "tarvex"), "run", "--config", str(conf)],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        start_rss = rss_kib(proc.pid)
        names = [f"name-{i:05d}.test" for i in range(NAMES)]
        started = time.monotonic()
        # Each first handshake fails and queues the name; the queue holds 1024, so in batches.
        for first in range(0, NAMES, 1000):
            batch = names[first:first + 1000]
            handshakes(batch)
            wait_until(lambda: COUNTS["records"] >= first + len(batch), 300)
        served = handshakes(names)  # now served; each queues its certificate for stapling
        fetched_rss = rss_kib(proc.pid)
        wait_until(lambda: COUNTS["ocsp"] >= NAMES, 900)
        time.sleep(1)
        stapled_rss = rss_kib(proc.pid)
        print(f"{NAMES} on-demand names: {COUNTS['records']} fetched, {served} served "
              f"({time.monotonic() - started:.0f} s); {COUNTS['ocsp']} OCSP responses cached")
        randoms = ["".join(random.choices(string.ascii_lowercase, k=12)) + ".example"
                   for _ in range(RANDOM_NAMES)]
        accepted = handshakes(randoms)
        time.sleep(1)
        random_rss = rss_kib(proc.pid)
        print(f"RSS at start:                             {start_rss / 1024:8.1f} MiB")
        print(f"RSS with {NAMES} on-demand certificates:  {fetched_rss / 1024:8.1f} MiB")
        print(f"RSS with those stapled (OCSP service):    {stapled_rss / 1024:8.1f} MiB")
        print(f"RSS after {RANDOM_NAMES} random SNIs:       {random_rss / 1024:8.1f} MiB "
              f"({accepted} handshakes accepted)")
    finally:
        proc.terminate()
        proc.wait(30)


if __name__ == "__main__":
    main()
