"""Scripted HTTP peers for the web probes' tests, each printing one line per event.

  http_peers.py silent ADDRESS PORT
      accepts, reads the request head, prints "request" and never answers
  http_peers.py no-close-notify ADDRESS PORT CERT KEY
      TLS: answers 200 "ok" and drops the connection without a close alert ("answered")
  http_peers.py listen ADDRESS PORT
      prints "accepted" for each connection and answers 200 (IPv6 addresses too)

Each serves until it is stopped and prints "listening" once it does.
"""

import socket
import ssl
import sys
import threading
import time

ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"


def say(text):
    print(text, flush=True)


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return False
        data += chunk
    return True


def silent(conn):
    if read_head(conn):
        say("request")
    time.sleep(3600)


def no_close_notify(conn, context):
    tls = context.wrap_socket(conn, server_side=True)
    if read_head(tls):
        tls.sendall(ANSWER)
        say("answered")
    # A TCP shutdown under the TLS session: the close alert is never sent.
    tls.shutdown(socket.SHUT_RDWR)
    tls.close()


def answer(conn):
    say("accepted")
    if read_head(conn):
        conn.sendall(ANSWER)
    conn.close()


def main():
    mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(16)
    context = None
    if mode == "no-close-notify":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
    say("listening")
    while True:
        conn, _ = listener.accept()
        if mode == "silent":
            target, args = silent, (conn,)
        elif mode == "no-close-notify":
            target, args = no_close_notify, (conn, context)
        else:
            target, args = answer, (conn,)
        threading.Thread(target=target, args=args, daemon=True).start()


if __name__ == "__main__":
    main()
