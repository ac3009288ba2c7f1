#include "exchange.h"

#include <gtest/gtest.h>

namespace vektest {

namespace {

Step step(Step::Kind kind, int port) {
    Step s;
    s.kind = kind;
    s.port = port;
    return s;
}

Step record_step(Step::Kind kind, int port, int code, std::function<void(vek_msg_t &)> edit) {
    Step s = step(kind, port);
    s.code = code;
    s.edit = std::move(edit);
    return s;
}

}  // namespace

Step answer(int port, int code, std::function<void(vek_msg_t &)> edit) {
    return record_step(Step::Kind::answer, port, code, std::move(edit));
}

Step expect(int port, int code, std::function<void(vek_msg_t &)> check) {
    return record_step(Step::Kind::expect, port, code, std::move(check));
}

Step send(int port, const vek_msg_t &m) {
    Step s = step(Step::Kind::send, port);
    s.msg = m;
    return s;
}

Step send_data(int port, std::string data) {
    Step s = step(Step::Kind::send_data, port);
    s.data = std::move(data);
    return s;
}

Step expect_data(int port, std::string data) {
    Step s = step(Step::Kind::expect_data, port);
    s.data = std::move(data);
    return s;
}

Step expect_silence(int port, int ms) {
    Step s = step(Step::Kind::expect_silence, port);
    s.timeout_ms = ms;
    return s;
}

bool KernelSide::run(const Step &s) {
    switch (s.kind) {
    case Step::Kind::answer:
    case Step::Kind::expect: {
        auto m = fake.recv(s.port, s.timeout_ms, &peer(s.port));
        if (!m) return false;
        EXPECT_EQ(unsigned(m->code), unsigned(s.code)) << std::hex << "code";
        if (m->code != s.code) return false;
        if (s.edit) s.edit(*m);
        if (s.kind == Step::Kind::answer) fake.send(s.port, *m, peer(s.port));
        return true;
    }
    case Step::Kind::send: fake.send(s.port, s.msg, peer(s.port)); return true;
    case Step::Kind::send_data: fake.send(s.port, s.data.data(), s.data.size(), peer(s.port)); return true;
    case Step::Kind::expect_data: {
        auto d = fake.recv_data(s.port, s.timeout_ms);
        if (!d) return false;
        EXPECT_EQ(*d, s.data);
        return *d == s.data;
    }
    case Step::Kind::expect_silence: {
        auto d = fake.recv_data(s.port, s.timeout_ms);
        EXPECT_FALSE(d.has_value()) << "a datagram of " << d->size() << " bytes";
        return !d;
    }
    }
    return false;
}

bool KernelSide::exchange(const std::vector<Step> &steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        if (!run(steps[i])) {
            ADD_FAILURE() << "exchange step " << i << " (port " << steps[i].port << ") failed";
            return false;
        }
    }
    return true;
}

}  // namespace vektest
