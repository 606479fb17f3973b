#!/usr/bin/python3
"""Stand-ins for the DNS hosting APIs, over HTTPS with a test CA: one server answers bunny,
Cloudflare, deSEC, DigitalOcean, DNSimple, Google Cloud DNS (with its OAuth token exchange and
IAM impersonation), OVH, Porkbun, Route 53 and Spaceship in their own API shapes. Each checks the
credentials its service takes (headers, body keys, the OVH signature, AWS Signature Version 4,
the service-account JWT) with code of its own, and every record change is copied to a bind9
server with nsupdate, so that DNS sees what the API was told.

A service is chosen by the Host header (its public host name), or, for requests to an address,
by the first path segment ("/cloudflare/client/v4/...").

    dns_api_standin.py --folder F --port 443 --config standin.json

standin.json: {"zone": "example.test", "nsupdate": {"server": "127.0.0.1", "port": 53,
"key": "hmac-sha256:name:secret"} (optional), "credentials": {...}} (see CREDENTIALS below).
The CA is written to F/ca.pem; F/ready appears once the server listens; F/requests.log gets one
line per request (method, service, path, status).
"""

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

HOSTS = {
    "api.bunny.net": "bunny",
    "api.cloudflare.com": "cloudflare",
    "desec.io": "desec",
    "api.digitalocean.com": "digitalocean",
    "api.dnsimple.com": "dnsimple",
    "dns.googleapis.com": "googlecloud",
    "iamcredentials.googleapis.com": "googleiam",
    "oauth2.googleapis.com": "googletoken",
    "eu.api.ovh.com": "ovh",
    "api.porkbun.com": "porkbun",
    "route53.amazonaws.com": "route53",
    "spaceship.dev": "spaceship",
}
PREFIXES = {
    "cloudflare": "/client/v4",
    "desec": "/api/v1",
    "dnsimple": "/v2",
    "googlecloud": "/dns/v1",
    "googleiam": "/v1",
    "ovh": "/1.0",
    "porkbun": "/api/json/v3",
    "spaceship": "/api/v1",
}


def make_certificates(folder):
    def run(*argv):
        subprocess.run(argv, check=True, capture_output=True)

    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in
                                  ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=DNS API stand-in CA",
        "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=dns-api-standin")
    ext = os.path.join(folder, "ext.cnf")
    names = ",".join(["DNS:" + h for h in HOSTS] + ["IP:127.0.0.1"])
    with open(ext, "w") as f:
        f.write(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


class Store:
    """The zone's records as the APIs see them: id -> dict(name, type, content, ttl)."""

    def __init__(self, zone, nsupdate):
        self.zone = zone
        self.nsupdate = nsupdate
        self.records = {}
        self.next_id = 1
        self.lock = threading.Lock()

    def fqdn(self, relative):
        if relative in ("", "@"):
            return self.zone
        if relative.endswith("." + self.zone) or relative == self.zone:
            return relative
        return relative + "." + self.zone

    def find(self, service, name, rtype):
        return [(i, r) for i, r in self.records.items()
                if r["service"] == service and r["name"] == name and r["type"] == rtype]

    def put(self, service, name, rtype, content, ttl, rid=None):
        with self.lock:
            if rid is None:
                rid = str(self.next_id)
                self.next_id += 1
            self.records[rid] = dict(service=service, name=name, type=rtype, content=content, ttl=int(ttl))
        self.sync(service, name, rtype)
        return rid

    def delete(self, rid):
        with self.lock:
            record = self.records.pop(rid, None)
        if record:
            self.sync(record["service"], record["name"], record["type"])
        return record is not None

    def sync(self, service, name, rtype):
        """Copies the name's TXT set to bind9."""
        if rtype != "TXT" or not self.nsupdate:
            return
        values = [r["content"] for _, r in self.find(service, name, rtype)]
        lines = [f"server {self.nsupdate['server']} {self.nsupdate['port']}",
                 f"update delete {name}. TXT"]
        for v in values:
            quoted = v if v.startswith('"') else '"' + v.replace('\\', '\\\\').replace('"', '\\"') + '"'
            lines.append(f"update add {name}. 60 TXT {quoted}")
        lines.append("send")
        subprocess.run(["nsupdate", "-y", self.nsupdate["key"]], input="\n".join(lines) + "\n",
                       text=True, check=True, capture_output=True, timeout=30)


def unquote_txt(text):
    """'"a" "b"' -> 'ab' (the presentation form deSEC, Route 53 and Google take)."""
    out, i = "", 0
    while i < len(text):
        if text[i] == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                if text[i] == "\\" and i + 1 < len(text):
                    i += 1
                out += text[i]
                i += 1
        i += 1
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "dns-api-standin"

    def log_message(self, fmt, *args):
        pass

    # ---- plumbing ----
    def reply(self, status, body=None, content_type="application/json"):
        data = b""
        if body is not None:
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        # Head and body in one write: two small writes meet the client's delayed ACK.
        self._headers_buffer.append(b"\r\n" + data)
        self.flush_headers()
        with open(os.path.join(self.server.folder, "requests.log"), "a") as log:
            log.write(f"{self.command} {self.service} {self.path} {status}\n")

    def body_json(self):
        return json.loads(self.raw_body or b"null")

    def dispatch(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.raw_body = self.rfile.read(length) if length else b""
        host = (self.headers.get("Host") or "").split(":")[0]
        path = self.path
        self.service = HOSTS.get(host)
        if self.service is None:
            parts = path.split("/", 2)
            self.service = parts[1] if len(parts) > 1 else ""
            path = "/" + (parts[2] if len(parts) > 2 else "")
        prefix = PREFIXES.get(self.service, "")
        if not path.startswith(prefix):
            return self.reply(404, {"error": "no such path"})
        url = urllib.parse.urlsplit(path[len(prefix):])
        self.route = url.path
        self.query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        self.full_url = "https://" + (self.headers.get("Host") or "") + self.path
        handler = getattr(self, "svc_" + self.service, None)
        if handler is None:
            return self.reply(404, {"error": "unknown service"})
        try:
            handler()
        except Exception as e:  # a stand-in fault shows as a 500 with its text
            self.reply(500, {"error": repr(e)})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = dispatch

    @property
    def creds(self):
        return self.server.config["credentials"]

    @property
    def store(self):
        return self.server.store

    def bearer(self, prefix, token):
        if self.headers.get("Authorization") != f"{prefix} {token}":
            self.reply(401, {"message": "bad credentials"})
            return False
        return True

    # ---- services ----
    def svc_cloudflare(self):
        if not self.bearer("Bearer", self.creds["cloudflare"]):
            return
        zone = self.store.zone
        r, m = self.route, self.command
        if r == "/zones" and m == "GET":
            found = [{"id": "z1", "name": zone}] if self.query.get("name") == zone else []
            return self.reply(200, {"success": True, "result": found})
        base = "/zones/z1/dns_records"
        if r == base and m == "GET":
            items = self.store.find("cloudflare", self.query["name"], self.query["type"])
            return self.reply(200, {"success": True, "result": [dict(id=i, **x) for i, x in items]})
        if r == base and m == "POST":
            b = self.body_json()
            rid = self.store.put("cloudflare", b["name"], b["type"], b["content"], b["ttl"])
            return self.reply(200, {"success": True, "result": {"id": rid}})
        if r.startswith(base + "/"):
            rid = r[len(base) + 1:]
            if rid not in self.store.records:
                return self.reply(404, {"success": False})
            if m == "PUT":
                b = self.body_json()
                self.store.put("cloudflare", b["name"], b["type"], b["content"], b["ttl"], rid)
                return self.reply(200, {"success": True, "result": {"id": rid}})
            if m == "DELETE":
                self.store.delete(rid)
                return self.reply(200, {"success": True, "result": {"id": rid}})
        self.reply(404, {"success": False})

    def id_records(self, service, prefix, list_key, content_key, update_method, by_fqdn):
        r, m = self.route, self.command
        if not r.startswith(prefix):
            return self.reply(404, {})
        rest = r[len(prefix):]
        if rest == "" and m == "GET":
            name = self.query.get("name", "")
            name = name if by_fqdn else self.store.fqdn(name)
            items = self.store.find(service, name, self.query.get("type"))
            shown = [{"id": int(i), "type": x["type"], content_key: x["content"], "ttl": x["ttl"]}
                     for i, x in items]
            return self.reply(200, {list_key: shown})
        if rest == "" and m == "POST":
            b = self.body_json()
            rid = self.store.put(service, self.store.fqdn(b["name"]), b["type"], b[content_key], b["ttl"])
            return self.reply(201, {"domain_record" if service == "digitalocean" else "data": {"id": int(rid)}})
        rid = rest.lstrip("/")
        if rid not in self.store.records:
            return self.reply(404, {"message": "not found"})
        if m == update_method:
            b = self.body_json()
            self.store.put(service, self.store.fqdn(b["name"]), b["type"], b[content_key], b["ttl"], rid)
            return self.reply(200, {"data": {"id": int(rid)}})
        if m == "DELETE":
            self.store.delete(rid)
            return self.reply(204)
        self.reply(405, {})

    def svc_digitalocean(self):
        if self.bearer("Bearer", self.creds["digitalocean"]):
            self.id_records("digitalocean", f"/v2/domains/{self.store.zone}/records", "domain_records",
                            "data", "PUT", True)

    def svc_dnsimple(self):
        token, account = self.creds["dnsimple"]
        if self.bearer("Bearer", token):
            self.id_records("dnsimple", f"/{account}/zones/{self.store.zone}/records", "data", "content",
                            "PATCH", False)

    def svc_bunny(self):
        if self.headers.get("AccessKey") != self.creds["bunny"]:
            return self.reply(401, {"Message": "unauthorized"})
        codes = {3: "TXT", 0: "A"}
        r, m = self.route, self.command
        zone = self.store.zone
        if r == "/dnszone" and m == "GET":
            items = []
            if self.query.get("search") == zone:
                recs = [{"Id": int(i), "Type": {v: k for k, v in codes.items()}.get(x["type"], 99),
                         "Name": x["name"][: -len(zone) - 1] if x["name"] != zone else "",
                         "Value": x["content"], "Ttl": x["ttl"]}
                        for i, x in self.store.records.items() if x["service"] == "bunny"]
                items = [{"Id": 7, "Domain": zone, "Records": recs}]
            return self.reply(200, {"Items": items})
        if r == "/dnszone/7/records" and m == "PUT":
            b = self.body_json()
            rid = self.store.put("bunny", self.store.fqdn(b["Name"]), codes[b["Type"]], b["Value"], b["Ttl"])
            return self.reply(201, {"Id": int(rid)})
        if r.startswith("/dnszone/7/records/"):
            rid = r.rsplit("/", 1)[1]
            if rid not in self.store.records:
                return self.reply(404, {})
            if m == "POST":
                b = self.body_json()
                self.store.put("bunny", self.store.fqdn(b["Name"]), codes[b["Type"]], b["Value"], b["Ttl"], rid)
                return self.reply(204)
            if m == "DELETE":
                self.store.delete(rid)
                return self.reply(204)
        self.reply(404, {})

    def svc_desec(self):
        if not self.bearer("Token", self.creds["desec"]):
            return
        zone = self.store.zone
        r, m = self.route, self.command
        if r == "/domains/" and m == "GET":
            q = self.query.get("owns_qname", "")
            return self.reply(200, [{"name": zone}] if q.endswith(zone) else [])
        base = f"/domains/{zone}/rrsets/"
        if r == base and m == "POST":
            b = self.body_json()
            name = self.store.fqdn(b["subname"])
            if self.store.find("desec", name, b["type"]):
                return self.reply(400, {"detail": "exists"})
            for v in b["records"]:
                self.store.put("desec", name, b["type"], unquote_txt(v), b["ttl"])
            return self.reply(201, b)
        if r.startswith(base):
            sub, rtype = r[len(base):].strip("/").split("/")
            name = self.store.fqdn("" if sub == "@" else sub)
            existing = self.store.find("desec", name, rtype)
            if m == "PATCH":
                if not existing:
                    return self.reply(404, {"detail": "Not found."})
                b = self.body_json()
                for rid, _ in existing:
                    self.store.records.pop(rid)
                for v in b["records"]:
                    self.store.put("desec", name, rtype, unquote_txt(v), b["ttl"])
                self.store.sync("desec", name, rtype)
                return self.reply(200, b)
            if m == "DELETE":
                for rid, _ in existing:
                    self.store.delete(rid)
                return self.reply(204)
        self.reply(404, {})

    def svc_porkbun(self):
        b = self.body_json() or {}
        key, secret = self.creds["porkbun"]
        if b.get("apikey") != key or b.get("secretapikey") != secret:
            return self.reply(400, {"status": "ERROR", "message": "Invalid API key."})
        zone = self.store.zone
        parts = self.route.strip("/").split("/")
        op = "/".join(parts[:2])
        if op == "dns/create" and parts[2] == zone:
            rid = self.store.put("porkbun", self.store.fqdn(b["name"]), b["type"], b["content"], b["ttl"])
            return self.reply(200, {"status": "SUCCESS", "id": int(rid)})
        if op in ("dns/retrieveByNameType", "dns/editByNameType", "dns/deleteByNameType") and parts[2] == zone:
            rtype = parts[3]
            name = self.store.fqdn(parts[4] if len(parts) > 4 else "")
            existing = self.store.find("porkbun", name, rtype)
            if op == "dns/retrieveByNameType":
                return self.reply(200, {"status": "SUCCESS",
                                        "records": [{"id": i, "content": x["content"]} for i, x in existing]})
            if op == "dns/editByNameType":
                for rid, _ in existing:
                    self.store.put("porkbun", name, rtype, b["content"], b["ttl"], rid)
                return self.reply(200, {"status": "SUCCESS"})
            for rid, _ in existing:
                self.store.delete(rid)
            return self.reply(200, {"status": "SUCCESS"})
        self.reply(404, {"status": "ERROR", "message": "unknown"})

    def svc_spaceship(self):
        key, secret = self.creds["spaceship"]
        if self.headers.get("X-Api-Key") != key or self.headers.get("X-Api-Secret") != secret:
            return self.reply(401, {"detail": "unauthorized"})
        zone = self.store.zone
        if self.route != f"/dns/records/{zone}":
            return self.reply(404, {})
        m = self.command
        if m == "GET":
            items = [{"type": x["type"], "name": "@" if x["name"] == zone else x["name"][: -len(zone) - 1],
                      "value": x["content"], "ttl": x["ttl"]}
                     for x in self.store.records.values() if x["service"] == "spaceship"]
            skip, take = int(self.query.get("skip", 0)), int(self.query.get("take", 500))
            return self.reply(200, {"items": items[skip: skip + take], "total": len(items)})
        b = self.body_json()
        if m == "PUT":
            for item in b["items"]:
                name = self.store.fqdn(item["name"])
                existing = self.store.find("spaceship", name, item["type"])
                if existing and not b.get("force"):
                    return self.reply(422, {"detail": "conflict"})
                for rid, _ in existing:
                    self.store.records.pop(rid)
                self.store.put("spaceship", name, item["type"], item["value"], item["ttl"])
            return self.reply(204)
        if m == "DELETE":
            for item in b:
                for rid, x in self.store.find("spaceship", self.store.fqdn(item["name"]), item["type"]):
                    if x["content"] == item.get("value"):
                        self.store.delete(rid)
            return self.reply(204)
        self.reply(405, {})

    def svc_ovh(self):
        if self.route == "/auth/time":
            return self.reply(200, str(int(time.time())))
        ak, secret, ck = self.creds["ovh"]
        ts = self.headers.get("X-Ovh-Timestamp", "")
        body = self.raw_body.decode()
        plain = "+".join([secret, ck, self.command, self.full_url, body, ts])
        expected = "$1$" + hashlib.sha1(plain.encode()).hexdigest()
        if (self.headers.get("X-Ovh-Application") != ak or self.headers.get("X-Ovh-Consumer") != ck
                or self.headers.get("X-Ovh-Signature") != expected or abs(time.time() - int(ts or 0)) > 60):
            return self.reply(403, {"message": "Invalid signature"})
        zone = self.store.zone
        base = f"/domain/zone/{zone}"
        r, m = self.route, self.command
        if r == base + "/refresh" and m == "POST":
            return self.reply(200, None)
        if r == base + "/record" and m == "GET":
            name = self.store.fqdn(self.query.get("subDomain", ""))
            return self.reply(200, [int(i) for i, _ in self.store.find("ovh", name, self.query["fieldType"])])
        if r == base + "/record" and m == "POST":
            b = self.body_json()
            rid = self.store.put("ovh", self.store.fqdn(b["subDomain"]), b["fieldType"], b["target"], b["ttl"])
            return self.reply(200, {"id": int(rid)})
        if r.startswith(base + "/record/"):
            rid = r.rsplit("/", 1)[1]
            if rid not in self.store.records:
                return self.reply(404, {"message": "not found"})
            if m == "PUT":
                b = self.body_json()
                old = self.store.records[rid]
                self.store.put("ovh", self.store.fqdn(b["subDomain"]), old["type"], b["target"], b["ttl"], rid)
                return self.reply(200, None)
            if m == "DELETE":
                self.store.delete(rid)
                return self.reply(200, None)
        self.reply(404, {"message": "not found"})

    def sigv4_ok(self):
        access, secret, region = self.creds["route53"]
        auth = self.headers.get("Authorization", "")
        try:
            algo, rest = auth.split(" ", 1)
            fields = dict(p.strip().split("=", 1) for p in rest.split(","))
            cred_id, date, cred_region, service, term = fields["Credential"].split("/")
        except ValueError:
            return False
        if algo != "AWS4-HMAC-SHA256" or cred_id != access or cred_region != region or service != "route53":
            return False
        signed = fields["SignedHeaders"].split(";")
        url = urllib.parse.urlsplit(self.path)
        pairs = sorted(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        query = "&".join(urllib.parse.quote(k, safe="-_.~") + "=" + urllib.parse.quote(v, safe="-_.~")
                         for k, v in pairs)
        headers = "".join(f"{h}:{(self.headers.get(h) or '').strip()}\n" for h in signed)
        canonical = "\n".join([self.command, url.path, query, headers, ";".join(signed),
                               hashlib.sha256(self.raw_body).hexdigest()])
        amz_date = self.headers.get("X-Amz-Date", "")
        scope = f"{date}/{region}/route53/aws4_request"
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
        key = ("AWS4" + secret).encode()
        for part in (date, region, "route53", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        if "host" not in signed or "x-amz-date" not in signed:
            return False
        token = self.creds.get("route53_session_token")
        if token and (self.headers.get("X-Amz-Security-Token") != token or "x-amz-security-token" not in signed):
            return False
        return hmac.compare_digest(expected, fields.get("Signature", ""))

    def svc_route53(self):
        if not self.sigv4_ok():
            return self.reply(403, "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code></Error></ErrorResponse>",
                              "text/xml")
        zone = self.store.zone
        r, m = self.route, self.command
        ns = "https://route53.amazonaws.com/doc/2013-04-01/"
        if r == "/2013-04-01/hostedzonesbyname" and m == "GET":
            zones = (f"<HostedZone><Id>/hostedzone/Z1</Id><Name>{zone}.</Name><Config><PrivateZone>false"
                     f"</PrivateZone></Config></HostedZone>")
            return self.reply(200, f'<ListHostedZonesByNameResponse xmlns="{ns}"><HostedZones>{zones}'
                                   f"</HostedZones></ListHostedZonesByNameResponse>", "text/xml")
        if r == "/2013-04-01/hostedzone/Z1/rrset" and m == "GET":
            name = self.query["name"].rstrip(".")
            items = self.store.find("route53", name, self.query["type"])
            sets = ""
            if items:
                values = "".join(f"<ResourceRecord><Value>{x['content']}</Value></ResourceRecord>" for _, x in items)
                sets = (f"<ResourceRecordSet><Name>{name}.</Name><Type>{self.query['type']}</Type>"
                        f"<TTL>{items[0][1]['ttl']}</TTL><ResourceRecords>{values}</ResourceRecords>"
                        f"</ResourceRecordSet>")
            return self.reply(200, f'<ListResourceRecordSetsResponse xmlns="{ns}"><ResourceRecordSets>{sets}'
                                   f"</ResourceRecordSets></ListResourceRecordSetsResponse>", "text/xml")
        if r == "/2013-04-01/hostedzone/Z1/rrset" and m == "POST":
            root = ET.fromstring(self.raw_body)
            q = "{" + ns + "}"
            for change in root.iter(q + "Change"):
                action = change.find(q + "Action").text
                rrset = change.find(q + "ResourceRecordSet")
                name = rrset.find(q + "Name").text.rstrip(".")
                rtype = rrset.find(q + "Type").text
                ttl = int(rrset.find(q + "TTL").text)
                values = [v.text for v in rrset.iter(q + "Value")]
                existing = self.store.find("route53", name, rtype)
                if action == "CREATE" and existing:
                    return self.reply(400, "<ErrorResponse><Error><Code>InvalidChangeBatch</Code></Error>"
                                           "</ErrorResponse>", "text/xml")
                if action == "DELETE" and sorted(x["content"] for _, x in existing) != sorted(values):
                    return self.reply(400, "<ErrorResponse><Error><Code>InvalidChangeBatch</Code></Error>"
                                           "</ErrorResponse>", "text/xml")
                for rid, _ in existing:
                    self.store.records.pop(rid)
                if action != "DELETE":
                    for v in values:
                        self.store.records[str(self.store.next_id)] = dict(
                            service="route53", name=name, type=rtype, content=v, ttl=ttl)
                        self.store.next_id += 1
                if rtype == "TXT" and self.store.nsupdate:
                    # The stored values are quoted; the copy to bind9 takes them as they are.
                    self.store.sync("route53", name, rtype)
            return self.reply(200, f'<ChangeResourceRecordSetsResponse xmlns="{ns}"><ChangeInfo><Id>/change/C1'
                                   f"</Id><Status>INSYNC</Status></ChangeInfo></ChangeResourceRecordSetsResponse>",
                              "text/xml")
        self.reply(404, "<ErrorResponse/>", "text/xml")

    def svc_googletoken(self):
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import padding

        form = dict(urllib.parse.parse_qsl(self.raw_body.decode()))
        if self.route != "/token" or form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            return self.reply(400, {"error": "unsupported_grant_type"})
        google = self.creds["googlecloud"]
        try:
            header_b64, claims_b64, sig_b64 = form["assertion"].split(".")
            pad = lambda s: s + "=" * (-len(s) % 4)
            header = json.loads(base64.urlsafe_b64decode(pad(header_b64)))
            claims = json.loads(base64.urlsafe_b64decode(pad(claims_b64)))
            public = serialization.load_pem_public_key(google["public_key"].encode())
            public.verify(base64.urlsafe_b64decode(pad(sig_b64)), f"{header_b64}.{claims_b64}".encode(),
                          padding.PKCS1v15(), hashes.SHA256())
        except Exception:
            return self.reply(400, {"error": "invalid_grant"})
        now = time.time()
        if (header.get("alg") != "RS256" or claims.get("iss") != google["email"]
                or claims.get("aud") != google["token_uri"] or not claims.get("iat", 0) - 60 <= now
                or claims.get("exp", 0) < now or "cloud-platform" not in claims.get("scope", "")):
            return self.reply(400, {"error": "invalid_grant"})
        self.reply(200, {"access_token": "ya29.service-account", "expires_in": 3600, "token_type": "Bearer"})

    def svc_googleiam(self):
        google = self.creds["googlecloud"]
        target = google.get("impersonate")
        if self.headers.get("Authorization") != "Bearer ya29.service-account":
            return self.reply(401, {"error": {"code": 401}})
        if self.route != f"/projects/-/serviceAccounts/{urllib.parse.quote(target, safe='')}:generateAccessToken" \
                and self.route != f"/projects/-/serviceAccounts/{target}:generateAccessToken":
            return self.reply(404, {"error": {"code": 404}})
        self.reply(200, {"accessToken": "ya29.impersonated", "expireTime": "2099-01-01T00:00:00Z"})

    def svc_googlecloud(self):
        google = self.creds["googlecloud"]
        token = "ya29.impersonated" if google.get("impersonate") else "ya29.service-account"
        if not self.bearer("Bearer", token):
            return
        zone = self.store.zone
        base = f"/projects/{google['project']}/managedZones"
        r, m = self.route, self.command
        if r == base and m == "GET":
            found = [{"name": "test-zone", "dnsName": zone + ".", "visibility": "public"}] \
                if self.query.get("dnsName") == zone + "." else []
            return self.reply(200, {"managedZones": found})
        rr = base + "/test-zone/rrsets"
        if r == rr and m == "GET":
            name = self.query["name"].rstrip(".")
            items = self.store.find("googlecloud", name, self.query["type"])
            sets = [{"name": name + ".", "type": self.query["type"], "ttl": items[0][1]["ttl"],
                     "rrdatas": [x["content"] for _, x in items]}] if items else []
            return self.reply(200, {"rrsets": sets})
        if r == rr and m == "POST":
            b = self.body_json()
            name = b["name"].rstrip(".")
            if self.store.find("googlecloud", name, b["type"]):
                return self.reply(409, {"error": {"code": 409}})
            for v in b["rrdatas"]:
                self.store.put("googlecloud", name, b["type"], unquote_txt(v), b["ttl"])
            return self.reply(200, b)
        if r.startswith(rr + "/"):
            name, rtype = urllib.parse.unquote(r[len(rr) + 1:]).rsplit("/", 1)
            name = name.rstrip(".")
            existing = self.store.find("googlecloud", name, rtype)
            if not existing:
                return self.reply(404, {"error": {"code": 404}})
            for rid, _ in existing:
                self.store.records.pop(rid)
            if m == "PATCH":
                b = self.body_json()
                for v in b["rrdatas"]:
                    self.store.put("googlecloud", name, rtype, unquote_txt(v), b["ttl"])
            self.store.sync("googlecloud", name, rtype)
            return self.reply(200, {})
        self.reply(404, {"error": {"code": 404}})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    cert, key = make_certificates(args.folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.folder = args.folder
    server.config = config
    server.store = Store(config["zone"], config.get("nsupdate"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    open(os.path.join(args.folder, "ready"), "w").close()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
