#!/usr/bin/env python3
"""A small loopback HTTPS service for the benchmarks and the Windows test run: every POST
is read whole and answered with {"status":"ok","route":"<path>"}.

Usage: https-service.py CERT KEY PORT_FILE

It listens on a free port of 127.0.0.1 and, once it listens, writes that port to PORT_FILE
(whole: the file appears under its name only when it is complete), then serves until it
is ended. Taking the port itself leaves no moment in which another program could take a
port chosen for it."""
import http.server
import os
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    # Connections stay open between requests, as a real service keeps them.
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = b'{"status":"ok","route":"' + self.path.encode() + b'"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def write_port(port_file, port):
    partial = port_file + ".partial"
    with open(partial, "w") as out:
        out.write(str(port))
    os.replace(partial, port_file)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: https-service.py CERT KEY PORT_FILE")
    cert, key, port_file = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    write_port(port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
