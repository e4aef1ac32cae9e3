#!/usr/bin/env python3
"""Throw-away update signing keys for the installed-copy test, made with the openssl command.

  test_key.py make DIR            key.pem, keyid and public.b64 (the configuration's key form)
  test_key.py sign DIR FILE       prints the package signature the update manifest carries

The private key stays in the build folder; it never enters the repository.
"""

import base64
import os
import subprocess
import sys
import tempfile


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def make(folder):
    os.makedirs(folder, exist_ok=True)
    key = os.path.join(folder, "key.pem")
    openssl("genpkey", "-algorithm", "ed25519", "-out", key)
    raw = openssl("pkey", "-in", key, "-pubout", "-outform", "DER")[-32:]
    keyid = os.urandom(8)
    with open(os.path.join(folder, "keyid"), "wb") as f:
        f.write(keyid)
    line = base64.b64encode(b"Ed" + keyid + raw).decode()
    text = "untrusted comment: test key\n" + line + "\n"
    with open(os.path.join(folder, "public.b64"), "w") as f:
        f.write(base64.b64encode(text.encode()).decode())


def ed25519(folder, data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return openssl("pkeyutl", "-sign", "-rawin", "-inkey", os.path.join(folder, "key.pem"), "-in", f.name)


def sign(folder, path):
    with open(path, "rb") as f:
        package = f.read()
    with open(os.path.join(folder, "keyid"), "rb") as f:
        keyid = f.read()
    sig = ed25519(folder, package)
    trusted = b"timestamp:0\tfile:package.tar"
    global_sig = ed25519(folder, sig + trusted)
    text = (b"untrusted comment: signature\n" + base64.b64encode(b"Ed" + keyid + sig) + b"\n" +
            b"trusted comment: " + trusted + b"\n" + base64.b64encode(global_sig) + b"\n")
    return base64.b64encode(text).decode()


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        print(sign(sys.argv[2], sys.argv[3]))
