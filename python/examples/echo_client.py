"""echo_client.py ENDPOINT [COUNT]: sends COUNT (default 3) requests to an
echo server (examples/echo_server, C or Python) and checks every reply.
Exits 0 only when all are right."""
import sys

import vek

server, count = int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 3
good = 0
with vek.Process("pycli") as me:
    for n in range(1, count + 1):
        text = f"ping {n}".encode()
        reply = me.sendrec(server, vek.Message(m_type=1, m3ca1=text))
        ok = reply.m_type == 2 and reply.m_source == server and reply.m3ca1 == text
        print(f"echo_client.py: reply {n}: {reply.m3ca1.decode()!r}, answer #{reply.m3i1}: {'ok' if ok else 'WRONG'}")
        good += ok
print(f"echo_client.py: {good} of {count} replies ok")
sys.exit(0 if good == count else 1)
