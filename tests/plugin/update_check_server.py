#!/usr/bin/env python3
"""A web server for the update check's tests, on 127.0.0.1 only, at a port the system chooses.

usage: update_check_server.py FOLDER LOG

Prints "port N" once it listens. Appends "GET <path>" to LOG for every request, before answering.
  /<name>                 the file FOLDER/<name> (404 when there is none)
  /status/<code>/<name>   the same file with that status
  /hops/<n>/<name>        n redirects (302), one after another, then the file
  /stall                  a version file that never ends, 150 bytes a second (above curl's
                          low-speed limit), until the client goes away; then "closed /stall" is
                          appended to LOG
"""
import http.server
import os
import sys
import time

FOLDER, LOG = sys.argv[1], sys.argv[2]


def note(line):
    with open(LOG, "a", encoding="utf-8") as log:
        log.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_file(self, code, name):
        try:
            with open(os.path.join(FOLDER, os.path.basename(name)), "rb") as f:
                body = f.read()
        except OSError:
            code, body = 404, b"no such file"
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def stall(self):
        try:
            self.wfile.write(b'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{"version": "0.2.0", "x": "')
            while True:
                self.wfile.write(b"a" * 30)
                time.sleep(0.2)
        except OSError:
            note("closed /stall")

    def do_GET(self):
        note("GET " + self.path)
        parts = self.path.strip("/").split("/")
        try:
            if parts[0] == "status" and len(parts) == 3:
                self.send_file(int(parts[1]), parts[2])
            elif parts[0] == "hops" and len(parts) == 3:
                hops = int(parts[1])
                if hops > 0:
                    self.redirect("/hops/%d/%s" % (hops - 1, parts[2]))
                else:
                    self.send_file(200, parts[2])
            elif parts == ["stall"]:
                self.stall()
            else:
                self.send_file(200, self.path)
        except OSError:
            pass  # the client went away


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
