#!/usr/bin/env python3
"""A TLS client we did not write (Python's ssl module, on OpenSSL) for the interop test.

Usage: tls_peer.py PORT MODE
  echo        TLS 1.3 with ALPN tidewarden/1: read the server's greeting, send a payload, read it
              back, then close with a close notification.
  tls12       offers TLS 1.2 only.
  alpn-other  TLS 1.3 offering only the ALPN name "other/1".
Prints one line per fact ("key value"); the test reads them.
"""
import hashlib
import socket
import ssl
import sys

GREETING = b"hello from tidewarden\n"
PAYLOAD = bytes((i * 7 + 3) % 256 for i in range(200_000))


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if mode == "tls12":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_alpn_protocols(["tidewarden/1"])
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        ctx.set_alpn_protocols(["other/1" if mode == "alpn-other" else "tidewarden/1"])

    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        try:
            tls = ctx.wrap_socket(raw, do_handshake_on_connect=True)
        except (ssl.SSLError, OSError) as e:
            print("handshake-error", type(e).__name__, flush=True)
            return
        print("version", tls.version(), flush=True)
        print("alpn", tls.selected_alpn_protocol(), flush=True)
        print("cipher", tls.cipher()[0], flush=True)
        print("fingerprint", hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest(), flush=True)
        greeting = b""
        while len(greeting) < len(GREETING):
            chunk = tls.recv(len(GREETING) - len(greeting))
            if not chunk:
                break
            greeting += chunk
        print("greeting", "ok" if greeting == GREETING else "bad", flush=True)
        tls.sendall(PAYLOAD)
        echoed = b""
        while len(echoed) < len(PAYLOAD):
            chunk = tls.recv(65536)
            if not chunk:
                break
            echoed += chunk
        print("echo", "ok" if echoed == PAYLOAD else "bad %d" % len(echoed), flush=True)
        try:
            tls.unwrap()  # sends our close notification, then waits for one that need not come
        except (ssl.SSLError, OSError):
            pass
        print("closed yes", flush=True)


if __name__ == "__main__":
    main()
