// The server's door: a connection costs a worker only for as long as its
// request takes to arrive whole, and no other user can hold more than a few
// workers waiting for theirs. The owner's page answers even while other users
// open slow connections without a token.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>

#include <httplib.h>

namespace vekweb {

class GuardedServer : public httplib::Server {
public:
    static constexpr int kWorkers = 32;          // the thread pool
    static constexpr int kWaitingPerClient = 4;  // connections of one other user still sending their request
    static constexpr int kRequestSeconds = 3;    // for a request's line and headers to arrive whole

    GuardedServer();

private:
    bool process_and_close_socket(socket_t sock) override;
    bool serve_one_request(int sock);
    // Counts the connection as one of its user's waiting ones; false when
    // that user already has its share (the owner has no limit).
    bool start_waiting(long uid);
    void end_waiting(long uid);

    std::mutex mutex_;
    std::map<long, int> waiting_;  // peer uid (-1: unknown) -> connections waiting for their request
};

// The user that holds the other end of a TCP connection on this host, found
// through the socket-diagnostics interface; -1 when it cannot be told.
long peer_uid(int sock);

}  // namespace vekweb
