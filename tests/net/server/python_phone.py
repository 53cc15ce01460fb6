#!/usr/bin/env python3
"""A phone written with nothing but Python's ssl module, for interoperability tests of the
stream server: TLS 1.3 with ALPN "tidewarden/1", Hello, AuthChallenge, AuthResponse, AuthOk,
then a Ping that must come back as a Pong with the same value.

usage: python_phone.py PORT DEVICE_ID_HEX KEY_HEX FINGERPRINT_HEX NAME
Prints "ok" and exits 0 on success; prints the reason and exits 1 otherwise.
"""
import hashlib
import hmac
import socket
import ssl
import struct
import sys

MAGIC = b"TDWN"
HELLO, PING, PONG, AUTH_CHALLENGE, AUTH_RESPONSE, AUTH_OK = 1, 6, 7, 19, 20, 21
AUTH_LABEL = b"tidewarden-auth-v1"


def frame(kind, payload, epoch=0):
    return MAGIC + bytes([1, 2, kind, 0]) + struct.pack(">II", epoch, len(payload)) + payload


class Frames:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def next(self):
        while True:
            if len(self.buffer) >= 16:
                if self.buffer[:4] != MAGIC or self.buffer[4] != 1:
                    raise RuntimeError("bad frame header from the server")
                (length,) = struct.unpack(">I", self.buffer[12:16])
                if len(self.buffer) >= 16 + length:
                    kind, payload = self.buffer[6], self.buffer[16:16 + length]
                    self.buffer = self.buffer[16 + length:]
                    return kind, payload
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("server closed the connection")
            self.buffer += chunk

    def expect(self, kind):
        got, payload = self.next()
        if got != kind:
            raise RuntimeError(f"expected message type {kind}, got {got}")
        return payload


def main():
    port, device_hex, key_hex, fingerprint_hex, name = sys.argv[1:6]
    device_id, key = bytes.fromhex(device_hex), bytes.fromhex(key_hex)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.set_alpn_protocols(["tidewarden/1"])
    with socket.create_connection(("127.0.0.1", int(port)), timeout=10) as raw:
        with context.wrap_socket(raw) as tls:
            if tls.version() != "TLSv1.3":
                raise RuntimeError(f"negotiated {tls.version()}")
            if tls.selected_alpn_protocol() != "tidewarden/1":
                raise RuntimeError(f"ALPN {tls.selected_alpn_protocol()}")
            fingerprint = hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()
            if fingerprint != fingerprint_hex:
                raise RuntimeError("certificate fingerprint differs from the pairing store's")

            frames = Frames(tls)
            encoded = name.encode()
            tls.sendall(frame(HELLO, struct.pack(">BBHI", 2, 0, len(encoded), 0) + encoded))
            hello = frames.expect(HELLO)
            if hello[0] != 1:
                raise RuntimeError("server Hello without the computer's role")
            challenge = frames.expect(AUTH_CHALLENGE)
            nonce, sender_id = challenge[:32], challenge[32:48]
            mac = hmac.new(key, AUTH_LABEL + sender_id + nonce + device_id, hashlib.sha256).digest()
            tls.sendall(frame(AUTH_RESPONSE, device_id + mac))
            frames.expect(AUTH_OK)

            value = 0xFEEDFACE01234567
            tls.sendall(frame(PING, struct.pack(">Q", value)))
            while True:
                kind, payload = frames.next()
                if kind == PING:  # the server's keep-alive: answer it
                    tls.sendall(frame(PONG, payload[:8]))
                    continue
                if kind != PONG or struct.unpack(">Q", payload[:8])[0] != value:
                    raise RuntimeError(f"expected our Pong, got type {kind}")
                break
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # report any failure as the test's message
        print(f"python phone failed: {error}")
        sys.exit(1)
