#!/usr/bin/python3
"""A loopback model hub for the model-download tests and benchmark.

Serves files below --root, laid out as ROOT/<org>/<name>/<revision>/<path>, under both URL shapes:
  /<org>/<name>/resolve/<revision>/<path>                          (Hugging Face)
  /api/v1/models/<org>/<name>/repo?Revision=<rev>&FilePath=<path>  (ModelScope)
on an HTTPS and a plain HTTP listener bound to 127.0.0.1. Byte ranges "bytes=N-" and "bytes=N-M" are
answered 206 with Content-Range. Every request is appended to --log as one JSON line
({"scheme","shape","path","range","status"}). The first line of --ports gets "<https> <http>".

It also answers the listing calls of scripts/make-model-catalog and of the download centre:
/api/models/<org>/<name>/revision/<rev> ({"sha": the folder whose name begins with <rev>, "cardData":
{"license": "apache-2.0"}}), /api/models/<org>/<name>/tree/<rev>?recursive=true (files with size and
git blob id, and "lfs" with the SHA-256 for *.safetensors) and
/api/v1/models/<org>/<name>/repo/files?Revision=<rev>&Recursive=true. Requests in absolute form (sent to
it as an HTTP proxy) are served the same way and logged with "proxied": true.

Misbehaviour comes from --rules, a JSON list re-read on every request. A rule applies to a request
whose file path contains "match" (and whose scheme equals "scheme", and URL shape "shape" —
"huggingFace" or "modelScope" — when given), at most "times"
times (unlimited when absent). Its actions:
  "status": N            answer N with a short body
  "redirect": URL        answer 302 with that Location
  "ignoreRange": true    answer 200 with the whole file
  "rangeStart": N        claim a different first byte in Content-Range
  "rangeTotal": N        claim a different total in Content-Range
  "extraBytes": N        send N more bytes than announced by the range (Content-Length included)
  "cutAt": N             close the connection once the file offset N is reached
  "delayMs": N           wait before answering
  "chunkDelayMs": N      send the body in 64 KiB pieces with a pause after each
Rules with "api": true apply to the listing calls instead (matched against the URL path):
  "status": N            answer N with the rule's "body" (default "no")
  "delayMs": N           wait before answering
  "sha": TEXT            name another commit in the revision answer
  "addItems": [...]      append these items to the tree listing
  "blobIds": {PATH: ID}  list these git blob ids instead of the real ones
"""
import argparse
import hashlib
import json
import os
import shutil
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
counters = {}


class Hub:
    root = ""
    rules = ""
    log = ""


def load_rules():
    try:
        with open(Hub.rules, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return []


def pick_rule(file_path, scheme, api=False, shape=None):
    for index, rule in enumerate(load_rules()):
        if bool(rule.get("api")) != api:
            continue
        if rule.get("match", "") not in file_path:
            continue
        if "scheme" in rule and rule["scheme"] != scheme:
            continue
        if "shape" in rule and rule["shape"] != shape:
            continue
        key = (index, json.dumps(rule, sort_keys=True))
        with lock:
            used = counters.get(key, 0)
            if "times" in rule and used >= rule["times"]:
                continue
            counters[key] = used + 1
        return rule
    return {}


def write_log(entry):
    if not Hub.log:
        return
    with lock:
        with open(Hub.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "http"

    def log_message(self, *args):
        pass

    def resolve(self):
        parsed = urllib.parse.urlsplit(self.path)
        parts = parsed.path.split("/")
        if parsed.path.startswith("/api/v1/models/") and parsed.path.endswith("/repo"):
            repo = parsed.path[len("/api/v1/models/"):-len("/repo")]
            query = urllib.parse.parse_qs(parsed.query)
            revision = query.get("Revision", [""])[0]
            file_path = query.get("FilePath", [""])[0]
            return "modelScope", repo, revision, file_path
        if len(parts) >= 6 and parts[3] == "resolve":
            repo = parts[1] + "/" + parts[2]
            revision = parts[4]
            file_path = urllib.parse.unquote("/".join(parts[5:]))
            return "huggingFace", repo, revision, file_path
        return None, None, None, None

    def finish_entry(self, shape, file_path, status):
        write_log({"scheme": self.scheme, "shape": shape, "path": file_path, "repo": self.resolve()[1],
                   "range": self.headers.get("Range"), "status": status,
                   "acceptEncoding": self.headers.get("Accept-Encoding"),
                   "proxied": self.path.startswith(("http://", "https://")), "host": self.headers.get("Host")})

    def short(self, status, body=b"no"):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def listing(self, repo, revision):
        base = os.path.join(Hub.root, repo)
        matches = [d for d in sorted(os.listdir(base)) if d.startswith(revision)] if os.path.isdir(base) else []
        if not matches:
            return None, []
        folder = os.path.join(base, matches[0])
        files = []
        for directory, _, names in os.walk(folder):
            for name in names:
                local = os.path.join(directory, name)
                with open(local, "rb") as f:
                    data = f.read()
                blob = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()  # git's object id
                files.append((os.path.relpath(local, folder), len(data), hashlib.sha256(data).hexdigest(), blob))
        return matches[0], sorted(files)

    def api(self):
        parsed = urllib.parse.urlsplit(self.path)
        parts = parsed.path.split("/")
        query = urllib.parse.parse_qs(parsed.query)
        body = None
        rule = pick_rule(parsed.path, self.scheme, api=True) if parsed.path.startswith("/api/") else {}
        if "delayMs" in rule:
            time.sleep(rule["delayMs"] / 1000.0)
        if "status" in rule:
            self.finish_entry("api", parsed.path, rule["status"])
            self.short(rule["status"], rule.get("body", "no").encode("utf-8"))
            return True
        if parsed.path.startswith("/api/v1/models/") and parsed.path.endswith("/repo/files"):
            repo = parsed.path[len("/api/v1/models/"):-len("/repo/files")]
            sha, files = self.listing(repo, query.get("Revision", [""])[0])
            if sha is not None:
                body = {"Data": {"Files": [{"Path": p, "Size": n, "Sha256": s, "Type": "blob"} for p, n, s, _ in files]}}
        elif len(parts) >= 7 and parts[1] == "api" and parts[2] == "models" and parts[5] in ("revision", "tree"):
            repo = parts[3] + "/" + parts[4]
            sha, files = self.listing(repo, parts[6])
            if sha is not None and parts[5] == "revision":
                body = {"sha": rule.get("sha", sha), "cardData": {"license": "apache-2.0"}}
            elif sha is not None:
                body = []
                for p, n, s, oid in files:
                    item = {"type": "file", "path": p, "size": n, "oid": rule.get("blobIds", {}).get(p, oid)}
                    if p.endswith(".safetensors"):
                        item["lfs"] = {"oid": s, "size": n}
                    body.append(item)
                body.extend(rule.get("addItems", []))
        else:
            return False
        self.finish_entry("api", parsed.path, 200 if body is not None else 404)
        if body is None:
            self.short(404)
        else:
            data = json.dumps(body).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        return True

    def do_GET(self):
        if self.api():
            return
        shape, repo, revision, file_path = self.resolve()
        if shape is None or ".." in (file_path or "").split("/"):
            self.finish_entry(shape, file_path, 404)
            return self.short(404)
        rule = pick_rule(file_path, self.scheme, shape=shape)
        if "delayMs" in rule:
            time.sleep(rule["delayMs"] / 1000.0)
        if "status" in rule:
            self.finish_entry(shape, file_path, rule["status"])
            return self.short(rule["status"])
        if "redirect" in rule:
            self.finish_entry(shape, file_path, 302)
            self.send_response(302)
            self.send_header("Location", rule["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        local = os.path.join(Hub.root, repo, revision, file_path)
        if not os.path.isfile(local):
            self.finish_entry(shape, file_path, 404)
            return self.short(404)
        size = os.path.getsize(local)
        start, end = 0, size - 1
        status = 200
        header = self.headers.get("Range")
        if header and header.startswith("bytes=") and not rule.get("ignoreRange"):
            first, _, last = header[len("bytes="):].partition("-")
            start = int(first)
            if last:
                end = min(int(last), size - 1)
            if start >= size:
                self.finish_entry(shape, file_path, 416)
                return self.short(416)
            status = 206
        extra = int(rule.get("extraBytes", 0))
        length = end - start + 1 + extra
        self.finish_entry(shape, file_path, status)
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        if status == 206:
            claimed_start = rule.get("rangeStart", start)
            claimed_total = rule.get("rangeTotal", size)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (claimed_start, end, claimed_total))
        self.end_headers()
        self.wfile.flush()
        cut = rule.get("cutAt")
        stop = end + 1 if cut is None else min(end + 1, int(cut))
        with open(local, "rb") as f:
            f.seek(start)
            remaining = stop - start
            pause = rule.get("chunkDelayMs")
            if self.scheme == "http" and cut is None and extra == 0 and pause is None:
                sent = 0
                while sent < remaining:
                    n = self.connection.sendfile(f, offset=start + sent, count=remaining - sent)
                    if not n:
                        break
                    sent += n
            else:
                while remaining > 0:
                    chunk = f.read(min(65536 if pause else 1 << 20, remaining))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    remaining -= len(chunk)
                    if pause:
                        self.wfile.flush()
                        time.sleep(pause / 1000.0)
        if extra and cut is None:
            self.wfile.write(b"x" * extra)
        if cut is not None:
            self.wfile.flush()
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.close_connection = True


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients of the tests hang up on purpose (cancellations, cuts, probes); that is no error here.
        kind = sys.exc_info()[0]
        if kind is not None and issubclass(kind, (ConnectionError, ssl.SSLError, BrokenPipeError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class HTTPSHandler(Handler):
    scheme = "https"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--rules", default="")
    parser.add_argument("--log", default="")
    parser.add_argument("--ports", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--remove-on-exit", default="",
                        help="a folder removed once the parent has gone (it may end without running its cleanup)")
    options = parser.parse_args()
    Hub.root, Hub.rules, Hub.log = options.root, options.rules, options.log

    secure = QuietServer(("127.0.0.1", 0), HTTPSHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    plain = QuietServer(("127.0.0.1", 0), Handler)
    for server in (secure, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    temporary = options.ports + ".tmp"
    with open(temporary, "w") as f:
        f.write("%d %d\n" % (secure.server_address[1], plain.server_address[1]))
    os.rename(temporary, options.ports)
    # Ends with its parent: stdin closes when the test process goes away.
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    if options.remove_on_exit:
        shutil.rmtree(options.remove_on_exit, ignore_errors=True)


if __name__ == "__main__":
    main()
