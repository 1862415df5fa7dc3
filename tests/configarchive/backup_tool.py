#!/usr/bin/python3
"""An independent reading of the configuration backup format, used by the
C++ tests to cross-check the launcher's writer and reader.

  backup_tool.py write OUT PASSWORD PAYLOAD_JSON CATEGORY...
      writes an archive with Python's zipfile (no data descriptors), sealed
      when PASSWORD is not empty
  backup_tool.py decrypt ARCHIVE PASSWORD
      prints the payload JSON of an archive
  backup_tool.py layout ARCHIVE
      checks the entry headers byte by byte; prints "ok"
"""
import base64
import datetime
import json
import os
import struct
import sys
import zipfile

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

COUNT = {
    "desktops": lambda p: len(p.get("desktops", [])),
    "ssh": lambda p: len(p.get("ssh", [])),
    "commands": lambda p: len(p.get("commands", [])),
    "preferences": lambda p: 1 if "preferences" in p else 0,
}


def derive(password, salt):
    return hash_secret_raw(password.encode("utf-8"), salt, time_cost=3, memory_cost=65536, parallelism=2,
                           hash_len=32, type=Type.ID)


def b64(raw):
    return base64.b64encode(raw).decode("ascii").rstrip("=")


def unb64(text):
    return base64.b64decode(text + "=" * (-len(text) % 4))


def has_credentials(p):
    for d in p.get("desktops", []):
        if d.get("password") or d.get("proxy_password"):
            return True
    for s in p.get("ssh", []):
        if any(s.get(k) for k in ("password", "private_key", "passphrase", "proxy_password")):
            return True
    return bool(p.get("preferences", {}).get("proxy_password"))


def write(out, password, payload_path, categories):
    with open(payload_path, "rb") as f:
        payload_bytes = f.read()
    payload = json.loads(payload_bytes)
    manifest = {
        "format": "tavix-config-backup",
        "format_version": 2,
        "created_at": datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z"),
        "app_version": "python-check",
        "encrypted": bool(password),
        "credentials_included": has_credentials(payload),
        "categories": [{"key": k, "count": COUNT[k](payload)} for k in categories],
    }
    if password:
        salt, nonce = os.urandom(16), os.urandom(12)
        manifest["encryption"] = {"kdf": "argon2id", "memory_kib": 65536, "iterations": 3, "parallelism": 2,
                                  "key_length": 32, "salt": b64(salt), "nonce": b64(nonce)}
    # Spaces after separators: the reader must use the stored bytes as they are.
    manifest_bytes = json.dumps(manifest, separators=(", ", ": ")).encode("utf-8")
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", manifest_bytes)
        if password:
            sealed = AESGCM(derive(password, salt)).encrypt(nonce, payload_bytes, manifest_bytes)
            z.writestr("payload.enc", sealed)
        else:
            z.writestr("payload.json", payload_bytes)


def decrypt(archive, password):
    with zipfile.ZipFile(archive) as z:
        manifest_bytes = z.read("manifest.json")
        manifest = json.loads(manifest_bytes)
        if not manifest["encrypted"]:
            sys.stdout.write(z.read("payload.json").decode("utf-8"))
            return
        enc = manifest["encryption"]
        assert enc["kdf"] == "argon2id" and enc["memory_kib"] == 65536 and enc["iterations"] == 3
        assert enc["parallelism"] == 2 and enc["key_length"] == 32
        salt, nonce = unb64(enc["salt"]), unb64(enc["nonce"])
        assert len(salt) == 16 and len(nonce) == 12
        plain = AESGCM(derive(password, salt)).decrypt(nonce, z.read("payload.enc"), manifest_bytes)
        sys.stdout.write(plain.decode("utf-8"))


def layout(archive):
    with open(archive, "rb") as f:
        raw = f.read()
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None, "CRC mismatch"
        infos = z.infolist()
        names = [i.filename for i in infos]
        assert names[0] == "manifest.json" and names[1] in ("payload.json", "payload.enc") and len(names) == 2, names
        for info in infos:
            assert info.compress_type == zipfile.ZIP_DEFLATED, info.compress_type
            assert info.create_system == 3, info.create_system
            assert info.external_attr >> 16 == 0o100600, oct(info.external_attr >> 16)
            assert info.flag_bits & 0x08, "no data descriptor flag"
            assert info.extra == b"", info.extra
            assert info.date_time == (1980, 0, 0, 0, 0, 0), info.date_time
            sig, _, flags, method, mtime, mdate, crc, csize, usize, nlen, xlen = struct.unpack(
                "<IHHHHHIIIHH", raw[info.header_offset:info.header_offset + 30])
            assert sig == 0x04034B50 and flags & 0x08 and method == 8
            assert (mtime, mdate, crc, csize, usize, xlen) == (0, 0, 0, 0, 0, 0), (mtime, mdate, crc, csize, usize)
            end = info.header_offset + 30 + nlen + info.compress_size
            dsig, dcrc, dcsize, dusize = struct.unpack("<IIII", raw[end:end + 16])
            assert dsig == 0x08074B50 and dcrc == info.CRC and dcsize == info.compress_size
            assert dusize == info.file_size
    print("ok")


def main():
    cmd = sys.argv[1]
    if cmd == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif cmd == "decrypt":
        decrypt(sys.argv[2], sys.argv[3])
    elif cmd == "layout":
        layout(sys.argv[2])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
