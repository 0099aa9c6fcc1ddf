#!/usr/bin/python3
"""Independent reference for the TLENC001 container and the backup manifest, written from the format
description alone (Python's cryptography, plistlib, json, sqlite3; no code of the engine).

  tlenc_reference.py open   KEYHEX CONTAINER [OUTPUT]        verify; print a JSON summary; write plaintext
  tlenc_reference.py seal   KEYHEX SOURCE CONTAINER ITEMID VERSION [RECORDSIZE]
  tlenc_reference.py manifest KEYHEX CONTAINER               decrypt a manifest and print its facts as JSON
Exit status 0 on success; 2 with a one-word reason on standard error when a container is refused.
"""
import hashlib
import json
import os
import plistlib
import sqlite3
import struct
import sys
import tempfile
import uuid

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"TLENC001"
LIMIT = 1048576


class Refused(Exception):
    pass


def read_exact(handle, count):
    data = handle.read(count)
    if len(data) != count:
        raise Refused("truncated")
    return data


def open_box(key, box, aad):
    if len(box) < 28:
        raise Refused("authenticationFailed")
    try:
        return AESGCM(key).decrypt(box[:12], box[12:], aad)
    except InvalidTag:
        raise Refused("authenticationFailed")


def seal_box(key, plaintext, aad):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, plaintext, aad)


def open_container(key, path, output=None):
    with open(path, "rb") as handle:
        if read_exact(handle, 8) != MAGIC:
            raise Refused("invalidContainer")
        p, s = struct.unpack(">II", read_exact(handle, 8))
        if not (1 <= p <= LIMIT and 28 <= s <= LIMIT):
            raise Refused("invalidContainer")
        public = read_exact(handle, p)
        sealed_private = read_exact(handle, s)
        header = json.loads(public.decode("utf-8"))
        if header["format"] != "TLENC":
            raise Refused("invalidContainer")
        if header["version"] != 1:
            raise Refused("unsupportedVersion")
        if header["algorithm"] != "AES-256-GCM":
            raise Refused("invalidContainer")
        private = plistlib.loads(open_box(key, sealed_private, MAGIC + public))
        file_key = private["fileKey"]
        if len(file_key) != 32:
            raise Refused("invalidContainer")
        prefix = public + struct.pack(">Q", private["contentVersion"])
        limit = max(header["recordSize"] + 28, 4096)
        digest = hashlib.sha256()
        expected = 0
        total = 0
        plain_parts = []
        while True:
            kind = handle.read(1)
            if not kind:
                raise Refused("finalRecordMissing")
            index, plain_length, sealed_length = struct.unpack(">QII", read_exact(handle, 16))
            if index != expected or sealed_length != plain_length + 28 or sealed_length > limit:
                raise Refused("invalidContainer")
            box = read_exact(handle, sealed_length)
            record_header = kind + struct.pack(">QI", index, plain_length)
            plain = open_box(file_key, box, prefix + record_header)
            if kind == b"\x00":
                digest.update(plain)
                total += len(plain)
                if output is not None:
                    plain_parts.append(plain)
                expected += 1
                continue
            if kind != b"\x01" or len(plain) != 48:
                raise Refused("invalidContainer")
            count, stored_total = struct.unpack(">QQ", plain[:16])
            if count != expected:
                raise Refused("invalidContainer")
            if stored_total != total or private["originalSize"] != total:
                raise Refused("sizeMismatch")
            if handle.read(1):
                raise Refused("invalidContainer")
            if digest.digest() != plain[16:48]:
                raise Refused("digestMismatch")
            if output is not None:
                with open(output, "wb") as out:
                    for part in plain_parts:
                        out.write(part)
            return {
                "itemID": header["itemID"],
                "contentVersion": private["contentVersion"],
                "originalFileName": private["originalFileName"],
                "originalSize": private["originalSize"],
                "recordCount": expected,
                "sha256": digest.hexdigest(),
                "publicHeader": public.decode("utf-8"),
            }


def seal_container(key, source, path, item_id, content_version, record_size=4194304):
    data = open(source, "rb").read()
    public = json.dumps({"algorithm": "AES-256-GCM", "format": "TLENC", "itemID": item_id,
                         "recordSize": record_size, "version": 1}, separators=(",", ":"), sort_keys=True).encode()
    file_key = os.urandom(32)
    private = plistlib.dumps({"contentVersion": content_version, "originalFileName": os.path.basename(source),
                              "originalSize": len(data), "fileKey": file_key}, fmt=plistlib.FMT_BINARY)
    sealed_private = seal_box(key, private, MAGIC + public)
    prefix = public + struct.pack(">Q", content_version)
    out = bytearray(MAGIC + struct.pack(">II", len(public), len(sealed_private)) + public + sealed_private)
    index = 0
    for offset in range(0, len(data), record_size):
        chunk = data[offset:offset + record_size]
        record_header = b"\x00" + struct.pack(">QI", index, len(chunk))
        out += record_header + struct.pack(">I", len(chunk) + 28) + seal_box(file_key, chunk, prefix + record_header)
        index += 1
    final = struct.pack(">QQ", index, len(data)) + hashlib.sha256(data).digest()
    record_header = b"\x01" + struct.pack(">QI", index, 48)
    out += record_header + struct.pack(">I", 76) + seal_box(file_key, final, prefix + record_header)
    with open(path, "wb") as handle:
        handle.write(out)


def manifest_facts(key, path):
    with tempfile.TemporaryDirectory() as folder:
        database = os.path.join(folder, "manifest.sqlite")
        summary = open_container(key, path, database)
        connection = sqlite3.connect(database)
        row = connection.execute("SELECT format_version, repository_id, vault_id, key_id, commit_id, source_revision,"
                                 " item_count, directory_count, tag_count, link_count FROM manifest_metadata").fetchone()
        names = ["format_version", "repository_id", "vault_id", "key_id", "commit_id", "source_revision",
                 "item_count", "directory_count", "tag_count", "link_count"]
        facts = dict(zip(names, row))
        facts["items"] = [
            {"item_id": r[0], "managed_path": r[1], "encrypted_path": r[2], "plaintext_size": r[3],
             "plaintext_sha256": r[4].hex()}
            for r in connection.execute("SELECT item_id, managed_path, encrypted_path, plaintext_size,"
                                        " plaintext_sha256 FROM manifest_items ORDER BY item_id")]
        facts["recovery_items"] = connection.execute("SELECT count(*) FROM recovery_items").fetchone()[0]
        facts["integrity"] = connection.execute("PRAGMA integrity_check").fetchone()[0]
        facts["container"] = summary
        connection.close()
        return facts


def main(argv):
    try:
        command, key = argv[1], bytes.fromhex(argv[2])
        if command == "open":
            print(json.dumps(open_container(key, argv[3], argv[4] if len(argv) > 4 else None), sort_keys=True))
        elif command == "seal":
            seal_container(key, argv[3], argv[4], argv[5], int(argv[6]), int(argv[7]) if len(argv) > 7 else 4194304)
        elif command == "manifest":
            print(json.dumps(manifest_facts(key, argv[3]), sort_keys=True))
        else:
            raise SystemExit(64)
    except Refused as refusal:
        sys.stderr.write(str(refusal) + "\n")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
