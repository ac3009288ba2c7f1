#!/usr/bin/python3
"""Opens N connections to 127.0.0.1:PORT that send a request without a token
one byte at a time and never finish it, prints "open" once all are sending,
and then, when the server has closed every one (or after BOUND seconds),
prints as JSON what each got back: the answer's status code, "closed" when
it was closed without one, "open" when it was still open at the end.

usage: slow_clients.py PORT N BOUND"""
import json
import selectors
import socket
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Slow: " + b"x" * 4000


def main():
    port, n, bound = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
    answers = ["open"] * n
    sent = [0] * n
    sel = selectors.DefaultSelector()
    for i, c in enumerate(conns):
        c.sendall(REQUEST[:1])
        sent[i] = 1
        c.setblocking(False)
        sel.register(c, selectors.EVENT_READ, i)
    print("open", flush=True)
    end = time.monotonic() + bound
    while "open" in answers and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            i = key.data
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            words = data.split()
            answers[i] = words[1].decode() if len(words) > 1 and words[0].startswith(b"HTTP/") else "closed"
            sel.unregister(key.fileobj)
            key.fileobj.close()
        for i, c in enumerate(conns):  # one more byte to each still open
            if answers[i] == "open" and sent[i] < len(REQUEST):
                try:
                    c.send(REQUEST[sent[i]:sent[i] + 1])
                    sent[i] += 1
                except OSError:
                    pass
    print(json.dumps(answers), flush=True)


if __name__ == "__main__":
    main()
