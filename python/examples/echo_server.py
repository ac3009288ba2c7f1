"""echo_server.py: the echo server of examples/echo_server in Python.
Binds as "pyecho", prints its endpoint, answers every request (m_type 1)
with the same text (m_type 2, m3i1 counting the answers)."""
import vek

with vek.Process("pyecho") as me:
    print("echo_server.py: endpoint", me.endpoint, flush=True)
    answered = 0
    while True:
        m = me.receive()
        if m.m_type != 1:
            continue  # a notification, say
        m.m_type, m.m3i1 = 2, answered + 1
        try:
            me.sendnb(m.m_source, m)  # only a caller waiting in sendrec takes it
            answered += 1
        except vek.VekError as e:
            print("echo_server.py: not answered:", e, flush=True)
