// vekds against the real kernel: keys owned by the publishing service's
// name, subscribers told of changes, and a flood of publishes from one
// client that leaves the store serving everyone else.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "vek/kcall.h"
#include "vek_process.h"

using namespace vektest;

namespace {

using Proc = OpenProc;

message ds_request(int type, const std::string &key, int32_t value = 0) {
    message m;
    memset(&m, 0, sizeof m);
    m.m_type = type;
    ds_entry_t e{};
    memcpy(e.key, key.data(), std::min(key.size(), sizeof e.key));  // 16 bytes, no zero needed
    memcpy(e.value, &value, sizeof value);
    memcpy(&m.m_u, &e, sizeof e);
    return m;
}

// The answer's m_type; its body in *e when given.
int ds_call(Proc &who, int type, const std::string &key, int32_t value = 0, ds_entry_t *e = nullptr) {
    message m = ds_request(type, key, value);
    int rcode = mnx_sendrec_retry(DS_PROC_NR, &m, 5000, &who.p);
    if (rcode != 0) return rcode;
    if (e) memcpy(e, &m.m_u, sizeof *e);
    return m.m_type;
}

int32_t value_of(const ds_entry_t &e) {
    int32_t v;
    memcpy(&v, e.value, sizeof v);
    return v;
}

class DataStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.start());
        ds = Child::spawn({"/bin/sh", "-c", "exec \"$0\" 2>/dev/null", bin_path("vekds")});
    }
    void TearDown() override {
        EXPECT_TRUE(ds.running()) << "vekds ended: " << ds.out();
        ds.kill_and_wait();
    }
    Kernel kernel;
    Child ds;
};

}  // namespace

TEST_F(DataStore, AKeyBelongsToTheServiceThatPublishedIt) {
    Proc tty("tty"), mem("mem"), user("dsuser");
    ds_entry_t e{};
    ASSERT_EQ(0, ds_call(tty, DS_PUBLISH, "state", 41));
    EXPECT_EQ(-EPERM, ds_call(mem, DS_PUBLISH, "state", 666)) << "another service's name";
    EXPECT_EQ(-EPERM, ds_call(mem, DS_DELETE, "state")) << "nor may it delete the key";
    EXPECT_EQ(-EPERM, ds_call(user, DS_PUBLISH, "state", 666)) << "a user process owns no key";
    EXPECT_EQ(-EPERM, ds_call(user, DS_PUBLISH, "mine", 1)) << "not even a new one";
    ASSERT_EQ(0, ds_call(user, DS_RETRIEVE, "state", 0, &e)) << "anybody may read";
    EXPECT_EQ(41, value_of(e));
    EXPECT_EQ(0, ds_call(tty, DS_PUBLISH, "state", 42)) << "the owner may change it";
    ASSERT_EQ(0, ds_call(mem, DS_RETRIEVE, "state", 0, &e));
    EXPECT_EQ(42, value_of(e));
    EXPECT_EQ(-EINVAL, ds_call(tty, DS_PUBLISH, "", 1));
    EXPECT_EQ(0, ds_call(tty, DS_DELETE, "state"));
    EXPECT_EQ(-ENOENT, ds_call(tty, DS_RETRIEVE, "state"));
    EXPECT_EQ(0, ds_call(mem, DS_PUBLISH, "state", 7)) << "a deleted key is free for anybody";
}

TEST_F(DataStore, ARestartedServiceTakesItsStateBack) {
    {
        Proc fs("fs");
        ASSERT_EQ(0, ds_call(fs, DS_PUBLISH, "fs.count", 5));
    }  // the service ends; its name is free
    Proc fs("fs");  // the next incarnation: the same name, the same endpoint
    ds_entry_t e{};
    ASSERT_EQ(0, ds_call(fs, DS_RETRIEVE, "fs.count", 0, &e));
    EXPECT_EQ(5, value_of(e));
    EXPECT_EQ(0, ds_call(fs, DS_PUBLISH, "fs.count", 6)) << "and may change it again";
}

TEST_F(DataStore, ASubscriberIsNotifiedAndAsksWhatChanged) {
    Proc tty("tty"), watcher("watcher");
    ASSERT_EQ(0, ds_call(watcher, DS_SUBSCRIBE, "ctr."));
    ASSERT_EQ(0, ds_call(tty, DS_PUBLISH, "ctr.a", 1));
    ASSERT_EQ(0, ds_call(tty, DS_PUBLISH, "other", 2));
    ASSERT_EQ(0, ds_call(tty, DS_PUBLISH, "ctr.b", 3));
    message note;
    ASSERT_EQ(0, mnx_receive(DS_PROC_NR, &note, &watcher.p));
    EXPECT_EQ(NOTIFY_MESSAGE | (DS_PROC_NR + NR_TASKS), note.m_type);
    ds_entry_t e{};
    ASSERT_EQ(0, ds_call(watcher, DS_CHECK, "", 0, &e));
    EXPECT_STREQ("ctr.a", std::string(e.key, strnlen(e.key, DS_KEY_LEN)).c_str());
    EXPECT_EQ(1, value_of(e));
    ASSERT_EQ(0, ds_call(watcher, DS_CHECK, "", 0, &e));
    EXPECT_EQ("ctr.b", std::string(e.key, strnlen(e.key, DS_KEY_LEN)));
    EXPECT_EQ(-ENOENT, ds_call(watcher, DS_CHECK, "")) << "\"other\" does not match the prefix";
    ASSERT_EQ(0, ds_call(tty, DS_DELETE, "ctr.a"));
    ASSERT_EQ(DS_DELETED, ds_call(watcher, DS_CHECK, "", 0, &e));
    EXPECT_EQ("ctr.a", std::string(e.key, strnlen(e.key, DS_KEY_LEN)));
}

TEST_F(DataStore, AFloodOfPublishesFromOneClientLeavesTheStoreServing) {
    Proc tty("tty"), mem("mem");
    ASSERT_EQ(0, ds_call(mem, DS_PUBLISH, "mem.ok", 99));
    int stored = 0, full = 0;
    for (int i = 0; i < 3000; i++) {
        int answer = ds_call(tty, DS_PUBLISH, "k" + std::to_string(i), i);
        stored += answer == 0;
        full += answer == -ENOSPC;
    }
    EXPECT_EQ(63, stored) << "the table holds 64 keys, one of them mem's";
    EXPECT_EQ(3000 - 63, full) << "the rest are refused, not lost in silence";
    // Sends that never wait for the answer: ds must not wait for them either.
    for (int i = 0; i < 3000; i++) {
        message m = ds_request(DS_PUBLISH, "k0", i);
        ASSERT_EQ(0, mnx_send(DS_PROC_NR, &m, &tty.p));
    }
    ds_entry_t e{};
    ASSERT_EQ(0, ds_call(mem, DS_RETRIEVE, "mem.ok", 0, &e)) << "another client is still served";
    EXPECT_EQ(99, value_of(e));
    ASSERT_EQ(0, ds_call(mem, DS_RETRIEVE, "k0", 0, &e));
    EXPECT_EQ(2999, value_of(e)) << "every plain send was served in order";
}

// A request whose type reads like a notification (0x1000 + a table index)
// but whose source is not that slot's process is a request: the server
// answers it instead of leaving its caller waiting for good.
TEST_F(DataStore, ARequestThatLooksLikeAnotherSlotsNotificationIsAnswered) {
    Proc who("MXlook");
    int not_its_own = NOTIFY_MESSAGE + 50;  // the notifier's index were 50: not this process's
    ASSERT_NE(who.p.p_nr + int(NR_TASKS), 50);
    auto call = std::async(std::launch::async, [&] { return ds_call(who, not_its_own, "k"); });
    // Ending ds answers a caller still waiting (EBADSRCDST), so the call
    // returns either way.
    if (call.wait_for(std::chrono::seconds(3)) != std::future_status::ready) ds.kill_and_wait();
    EXPECT_EQ(-ENOSYS, call.get());
    if (!ds.running()) ds = Child::spawn({"/bin/sh", "-c", "exec \"$0\" 2>/dev/null", bin_path("vekds")});
}
