#!/usr/bin/python3
"""Real model files for the tests labelled "real-models".

The files each test needs are pinned in tests/fixtures/real-models/pins.json: a model id, the hub
commit and, per file, its size and SHA-256. They are fetched once into a cache folder outside the
build tree and re-used by later runs; a file whose SHA-256 differs from its pin is fetched again, and
a download that still differs fails the run.

  real_models.py fetch [NAME ...]          fetch (or verify) the pinned files; prints each model folder
  real_models.py folder NAME               print the model folder without touching the network
  real_models.py pin MODEL_ID [FILE ...]   print a pin for the hub's current commit of MODEL_ID

The cache folder is $TESSARIL_TEST_MODEL_CACHE, else $XDG_CACHE_HOME/tessaril-test-models, else
~/.cache/tessaril-test-models; a model lives in <cache>/<org>--<name>/<commit>/. The hub base is
$HF_ENDPOINT, else https://huggingface.co. Proxies come from the usual *_proxy variables and the CA
bundle from SSL_CERT_FILE / REQUESTS_CA_BUNDLE, as for any client on the machine.
"""
import hashlib
import json
import os
import ssl
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PINS = os.path.join(HERE, "..", "fixtures", "real-models", "pins.json")
CHUNK = 1 << 20


def hub_base():
    return (os.environ.get("HF_ENDPOINT") or "https://huggingface.co").rstrip("/")


def cache_root():
    explicit = os.environ.get("TESSARIL_TEST_MODEL_CACHE")
    if explicit:
        return explicit
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tessaril-test-models")


def ssl_context():
    cafile = os.environ.get("SSL_CERT_FILE") or os.environ.get("REQUESTS_CA_BUNDLE")
    return ssl.create_default_context(cafile=cafile if cafile and os.path.isfile(cafile) else None)


def open_url(url):
    request = urllib.request.Request(url, headers={"User-Agent": "tessaril-tests", "Accept-Encoding": "identity"})
    return urllib.request.urlopen(request, context=ssl_context(), timeout=120)


def load_pins():
    with open(PINS, encoding="utf-8") as handle:
        return {pin["name"]: pin for pin in json.load(handle)}


def model_folder(pin):
    return os.path.join(cache_root(), pin["modelID"].replace("/", "--"), pin["commit"])


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while True:
            block = handle.read(CHUNK)
            if not block:
                return digest.hexdigest()
            digest.update(block)


def is_verified(path, entry):
    # A stamp beside the file remembers the size and mtime it had when its digest last matched, so a
    # re-run does not hash hundreds of megabytes again.
    stamp = path + ".verified"
    try:
        stat = os.stat(path)
    except FileNotFoundError:
        return False
    if stat.st_size != entry["size"]:
        return False
    key = "%s %d %d" % (entry["sha256"], stat.st_size, stat.st_mtime_ns)
    try:
        with open(stamp, encoding="utf-8") as handle:
            if handle.read() == key:
                return True
    except FileNotFoundError:
        pass
    if sha256_of(path) != entry["sha256"]:
        return False
    with open(stamp, "w", encoding="utf-8") as handle:
        handle.write(key)
    return True


def download(pin, entry, destination):
    url = "%s/%s/resolve/%s/%s" % (hub_base(), pin["modelID"], pin["commit"], urllib.parse.quote(entry["path"]))
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    last_error = None
    for attempt in range(3):
        handle, partial = tempfile.mkstemp(prefix=".part-", dir=os.path.dirname(destination))
        try:
            digest, size = hashlib.sha256(), 0
            with os.fdopen(handle, "wb") as out, open_url(url) as response:
                while True:
                    block = response.read(CHUNK)
                    if not block:
                        break
                    digest.update(block)
                    size += len(block)
                    out.write(block)
            if size != entry["size"] or digest.hexdigest() != entry["sha256"]:
                raise IOError("%s: got %d bytes with SHA-256 %s, pinned %d bytes with %s"
                              % (url, size, digest.hexdigest(), entry["size"], entry["sha256"]))
            os.replace(partial, destination)
            return
        except Exception as error:  # network errors are retried; a wrong digest too, once more
            last_error = error
            if os.path.exists(partial):
                os.unlink(partial)
            time.sleep(1 + 2 * attempt)
    raise SystemExit("real_models: cannot fetch %s: %s" % (entry["path"], last_error))


def fetch(pin):
    folder = model_folder(pin)
    for entry in pin["files"]:
        destination = os.path.join(folder, entry["path"])
        if not is_verified(destination, entry):
            print("real_models: fetching %s %s (%d bytes)" % (pin["modelID"], entry["path"], entry["size"]), file=sys.stderr)
            download(pin, entry, destination)
            if not is_verified(destination, entry):
                raise SystemExit("real_models: %s does not match its pin" % destination)
    return folder


def pin_model(model_id, wanted):
    with open_url("%s/api/models/%s" % (hub_base(), model_id)) as response:
        commit = json.load(response)["sha"]
    with open_url("%s/api/models/%s/tree/main?recursive=true" % (hub_base(), model_id)) as response:
        listing = {item["path"]: item for item in json.load(response) if item.get("type") == "file"}
    files = []
    for path in wanted or sorted(listing):
        item = listing[path]
        lfs = item.get("lfs") or {}
        if len(lfs.get("oid", "")) == 64:
            sha, size = lfs["oid"], int(lfs["size"])
        else:
            url = "%s/%s/resolve/%s/%s" % (hub_base(), model_id, commit, urllib.parse.quote(path))
            with open_url(url) as response:
                data = response.read()
            sha, size = hashlib.sha256(data).hexdigest(), len(data)
        files.append({"path": path, "size": size, "sha256": sha})
    return {"modelID": model_id, "commit": commit, "files": files}


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    command, rest = argv[1], argv[2:]
    if command == "pin":
        print(json.dumps(pin_model(rest[0], rest[1:]), indent=2))
        return
    pins = load_pins()
    names = rest or sorted(pins)
    for name in names:
        if name not in pins:
            raise SystemExit("real_models: no pin named %r (have %s)" % (name, ", ".join(sorted(pins))))
    for name in names:
        print(fetch(pins[name]) if command == "fetch" else model_folder(pins[name]))


if __name__ == "__main__":
    main(sys.argv)
