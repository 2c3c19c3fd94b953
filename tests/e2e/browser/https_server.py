"""Serves a folder over https on 127.0.0.1, for the browser test's pages.

Usage: https_server.py PORT CERT KEY FOLDER
"""
import functools
import http.server
import ssl
import sys

port, cert, key, folder = sys.argv[1:5]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
