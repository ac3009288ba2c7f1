"""The protocol's codes and constants, as include/vek/vekminix.h defines them.

tests/test_codes.py checks every value here against that header, so the two
cannot drift apart.
"""

# Request and answer codes (vek_msg_t.code).
SEND = 1
RECEIVE = 2
SENDREC = 3
NOTIFY = 4
SENDNB = 6
SEND_ACK = 0x81
RECEIVE_ACK = 0x82

# Error codes the kernel answers with, and the library's own time-out.
ETABLEFULL = -2
EBADSEQ = -34
EBADSRCDST = -103
ENOTREADY = -106
EBADREQUEST = -110
VEK_ETIMEDOUT = -110000

# Special endpoints and the table's shape.
NONE = 0x6ACE
ANY = 0x7ACE
NR_TASKS = 4
NR_PROCS = 100
GEN_SIZE = 35539
NOTIFY_MESSAGE = 0x1000

ERROR_NAMES = {
    ETABLEFULL: "ETABLEFULL",
    EBADSEQ: "EBADSEQ",
    EBADSRCDST: "EBADSRCDST",
    ENOTREADY: "ENOTREADY",
    EBADREQUEST: "EBADREQUEST",
    VEK_ETIMEDOUT: "VEK_ETIMEDOUT",
}
