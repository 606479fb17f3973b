"""The per-back-end limit gauges: every five seconds the proxy reports, for each back end with a
`limit` that requests went to, that limit under the back end's URL; a new configuration's limit
replaces the old one in the reports as soon as requests use it, on every worker."""

import http.client
import signal
import subprocess
import time

from support import free_port, stop_process, wait_for_port
from test_proxy_transient_backends import ClosingBackend, StatsdReceiver, tag
from test_reverse_proxy import SERVER


def limits_reported(receiver, since):
    """The last local_limit value reported for each back-end URL after `since` (DogStatsD tags
    write the URL's colons as "?")."""
    seen = {}
    for at, line in list(receiver.lines):
        if at > since and line.startswith("tarvex.proxy.pool.local_limit:"):
            url = tag(line, "tarvex.proxy.backend_url").replace("?", ":")
            seen[url] = int(line.split(":", 1)[1].split("|")[0])
    return seen


def test_limit_gauges_follow_the_limits_requests_use(tmp_path):
    backends = [ClosingBackend(), ClosingBackend()]
    receiver = StatsdReceiver()
    port = free_port()
    conf = tmp_path / "limits.conf"
    urls = [f"http://127.0.0.1:{b.port}" for b in backends]

    def write(limits):
        blocks = "\n".join(f"""    location /{i} {{
        proxy {{
            upstream "{url}" {{
                limit {limit}
            }}
        }}
    }}""" for i, (url, limit) in enumerate(zip(urls, limits)))
        conf.write_text(f"""{{
    tcp {{
        listen 127.0.0.1
    }}
    observability {{
        provider statsd
        port {receiver.port}
        datadog true
    }}
}}
localhost:{port} {{
{blocks}
}}
""")

    def send(rounds):
        # Fresh connections, so that the requests land on the workers in turn.
        for _ in range(rounds):
            for i in range(len(urls)):
                client = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
                client.request("GET", f"/{i}", headers={"Host": "localhost"})
                reply = client.getresponse()
                assert (reply.status, reply.read()) == (200, b"ok")
                client.close()

    write([3, 5])
    proc = subprocess.Popen([str(SERVER), "run", "--config", str(conf)],
                            stdout=open(tmp_path / "limits.log", "wb"), stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, proc)
        send(8)
        done = time.monotonic()
        time.sleep(6.5)
        assert limits_reported(receiver, done) == {urls[0]: 3, urls[1]: 5}
        write([7, 5])
        proc.send_signal(signal.SIGHUP)
        time.sleep(2)  # a load of this configuration takes a moment
        send(8)
        done = time.monotonic()
        time.sleep(6.5)
        assert limits_reported(receiver, done) == {urls[0]: 7, urls[1]: 5}
    finally:
        stop_process(proc)
        receiver.close()
        for b in backends:
            b.close()
