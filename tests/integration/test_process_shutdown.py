"""Black-box test of how the `tarvex` process ends: on SIGTERM with connections open on every
primary thread (TLS and cleartext, idle and half-sent), it ends with status 0 and, in the
AddressSanitizer build, without any sanitizer report: every primary thread has ended, and
released its per-thread state, before the process exits."""

import os
import signal
import socket
import ssl
import subprocess
import time
from pathlib import Path

from support import free_ports, wait_for_port

BUILD = Path(os.environ.get("TARVEX_BUILD", Path(__file__).resolve().parents[2] / "build"))
TARVEX = BUILD / "bin" / "tarvex"

REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def make_cert(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True)
    return cert, key


def test_shutdown_with_connections_on_every_thread_is_clean(tmp_path):
    cert, key = make_cert(tmp_path)
    plain, secure = free_ports(2)
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"127.0.0.1:{plain} {{\n}}\n"
                    f"127.0.0.1:{secure} {{\n    tls {{\n        cert {cert}\n"
                    f"        key {key}\n    }}\n}}\n")
    # Sanitizer reports go to the output here, whatever the caller's options say.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="print_stacktrace=1")
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    for _ in range(3):
        proc = subprocess.Popen([str(TARVEX), "run", "-c", str(conf)], cwd=tmp_path, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        held = []
        try:
            wait_for_port(plain, proc)
            wait_for_port(secure, proc)
            # Enough connections that every primary thread has some, each thread having done
            # TLS handshakes of its own.
            for i in range(8 * (os.cpu_count() or 1)):
                tls = context.wrap_socket(socket.create_connection(("127.0.0.1", secure)),
                                          server_hostname="localhost")
                tls.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                tls.recv(4096)
                if i % 2:
                    tls.sendall(b"GET / HTTP/1.1\r\nHost: local")  # a head half-sent
                held.append(tls)
                half = socket.create_connection(("127.0.0.1", plain))
                half.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
                held.append(half)
            proc.terminate()
            output, _ = proc.communicate(timeout=60)
        finally:
            for s in held:
                s.close()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert proc.returncode == 0, output
        assert not [r for r in REPORTS if r in output], output
        assert "Shutting down the server..." in output
        time.sleep(0.2)


def test_a_stop_that_comes_with_a_reload_ends_the_process(tmp_path):
    # Both signals pending at once (as when a reload and a stop follow each other closely): the
    # reload is taken first, and the stop must still end the process once it is done.
    (port,) = free_ports(1)
    conf = tmp_path / "tarvex.conf"
    conf.write_text(f"127.0.0.1:{port} {{\n}}\n")
    for _ in range(3):
        proc = subprocess.Popen([str(TARVEX), "run", "-c", str(conf)], cwd=tmp_path,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            wait_for_port(port, proc)
            proc.send_signal(signal.SIGSTOP)
            proc.send_signal(signal.SIGHUP)
            proc.send_signal(signal.SIGTERM)
            proc.send_signal(signal.SIGCONT)
            output, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert proc.returncode == 0, output
        assert "Shutting down the server..." in output
