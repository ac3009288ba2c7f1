// Who may see the page: the request's Host must name this server by its
// loopback address (a page of another site, its name re-pointed at
// 127.0.0.1, sends its own name), and its path must begin with the token.
// Pure, so that every answer is decided in one place.
#pragma once

#include <string>

namespace vekweb {

enum class Access {
    Granted,      // the token's folder: the routes answer
    WrongHost,    // 421, before anything about the token is told
    AddSlash,     // the token without its slash: redirect to "/TOKEN/"
    WrongToken,   // 403 with kForbiddenPage
};

// The verdict for a request of host (its Host header, "" when absent) and
// path, on this port under this token.
Access check_access(const std::string &host, const std::string &path, int port,
                    const std::string &token);

// The page for a wrong or missing token.
extern const char *const kForbiddenPage;

}  // namespace vekweb
