// Endpoints are exact and a missing partner is an error at once. An endpoint
// names a slot only in its current generation; a request that names nobody
// (a free slot, an unknown endpoint, NONE or ANY where a process is needed,
// an older or newer generation) is refused EBADSRCDST instead of being left
// unanswered, so no caller waits for a partner that does not exist.
#include <string>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "vek_process.h"

using namespace vektest;

namespace {

class EndpointExactTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kernel.start()); }

    // Sends r from p's IPC socket; the answer, which must come at once.
    vek_msg_t refused(RawProc &p, const vek_msg_t &r)
    {
        p.ipc.send(VEK_IPC_PORT, r);
        return p.answer("refusal");
    }

    Kernel kernel;
};

// A process bound in a slot's second generation cannot speak as the slot's
// first process, nor as a generation not issued yet: either names nobody
// and is refused to its source; nothing reaches the partner, and the
// process's own numbers have not moved.
TEST_F(EndpointExactTest, CallerEndpointOfAnotherGenerationNamesNobody)
{
    RawProc old_owner, owner, partner;
    ASSERT_TRUE(old_owner.bind("MXold"));
    ASSERT_TRUE(old_owner.unbind());
    ASSERT_TRUE(bind_until_slot(old_owner.p_nr, [&] {
        if (!owner.bind("MXnew"))
            return -1;
        if (owner.p_nr != old_owner.p_nr) {
            EXPECT_TRUE(owner.unbind());
        }
        return owner.p_nr;
    })) << "the same slot (it rests 60 ms after its generation began)";
    ASSERT_EQ(old_owner.endpoint + GEN_SIZE, owner.endpoint) << "same slot, next generation";
    ASSERT_TRUE(partner.bind("MXpart"));
    partner.request(RECEIVE, ANY);
    for (int as : {old_owner.endpoint, owner.endpoint + GEN_SIZE}) {
        SCOPED_TRACE("caller endpoint " + std::to_string(as));
        vek_msg_t r = owner.make(SEND, partner.endpoint, body(1, 66));
        owner.pseq--;  // refused for naming nobody: the number is not spent
        r.p_endpoint = as;
        vek_msg_t a = refused(owner, r);
        EXPECT_EQ(EBADSRCDST, a.code);
        EXPECT_EQ(r.seq, a.seq);
    }
    EXPECT_TRUE(partner.silent());
    owner.request(SEND, partner.endpoint, body(1, 77));
    vek_msg_t got = partner.answer("the owner's own message");
    EXPECT_EQ(RECEIVE_ACK, got.code);
    EXPECT_EQ(owner.endpoint, got.mnxmsg.m_source) << "m_source is the caller's current endpoint";
    EXPECT_EQ(77, got.mnxmsg.m_u.m_m1.m1i1);
}

struct MissingPartner {
    const char *what;
    int code;
    int srcdst;  // kOlder/kNewer: the partner's endpoint one generation off
};

constexpr int kOlder = -1, kNewer = -2, kFreeSlot = 50;

// Every request of a bound caller whose partner does not exist is answered
// EBADSRCDST at once, echoing the request (its number); the number is spent.
TEST_F(EndpointExactTest, MissingPartnerIsRefusedAtOnce)
{
    RawProc caller, partner;
    ASSERT_TRUE(caller.bind("MXcall"));
    ASSERT_TRUE(partner.bind("MXpart"));
    const MissingPartner cases[] = {
        {"send to a free slot", SEND, kFreeSlot},
        {"sendrec to a free slot", SENDREC, kFreeSlot},
        {"notify to a free slot", NOTIFY, kFreeSlot},
        {"receive from a free slot", RECEIVE, kFreeSlot},
        {"sendrec to pm, not bound (getpid)", SENDREC, PM_PROC_NR},
        {"send to NONE", SEND, NONE},
        {"send to ANY", SEND, ANY},
        {"sendrec to ANY", SENDREC, ANY},
        {"receive from NONE", RECEIVE, NONE},
        {"send to an endpoint out of range", SEND, 2 * GEN_SIZE + 100},
        {"send to the partner's older generation", SEND, kOlder},
        {"sendrec to the partner's newer generation", SENDREC, kNewer},
        {"receive from the partner's newer generation", RECEIVE, kNewer},
        {"sendrec to the system task's next generation", SENDREC, SYSTEM + GEN_SIZE},
    };
    for (const MissingPartner &c : cases) {
        SCOPED_TRACE(c.what);
        int dst = c.srcdst == kOlder ? partner.endpoint - GEN_SIZE
                  : c.srcdst == kNewer ? partner.endpoint + GEN_SIZE : c.srcdst;
        vek_msg_t r = caller.make(c.code, dst, body(TIMES_CALL));
        vek_msg_t a = refused(caller, r);
        EXPECT_EQ(EBADSRCDST, a.code);
        EXPECT_EQ(r.seq, a.seq);
        EXPECT_EQ(dst, a.srcdst);
        EXPECT_TRUE(expects_seq(caller, caller.pseq)) << "the refused number was not spent";
    }
    EXPECT_TRUE(partner.silent());
}

// A process whose slot was freed (here by its own unbind; a death verdict
// does the same) learns it at its next call: its request is refused
// EBADSRCDST to the address it came from, its IPC BIND too.
TEST_F(EndpointExactTest, CallerWhoseSlotIsFreeIsRefusedToItsSource)
{
    RawProc gone, partner;
    ASSERT_TRUE(gone.bind("MXgone"));
    ASSERT_TRUE(partner.bind("MXpart"));
    ASSERT_TRUE(gone.unbind());
    for (int code : {SEND, RECEIVE, SENDREC, NOTIFY, BIND}) {
        SCOPED_TRACE("code " + std::to_string(code));
        vek_msg_t a = refused(gone, gone.make(code, partner.endpoint));
        EXPECT_EQ(EBADSRCDST, a.code);
    }
    RawClient stranger;
    stranger.send(VEK_IPC_PORT, gone.make(SEND, partner.endpoint));
    EXPECT_EQ(EBADSRCDST, must_recv(stranger, "refusal to a stranger").code);
    EXPECT_TRUE(partner.silent());
}

}  // namespace
