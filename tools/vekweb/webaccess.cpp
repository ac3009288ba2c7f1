// The Host and token checks of every request.
#include "webaccess.h"

#include <strings.h>

namespace vekweb {

namespace {

// Equal without an early exit, so that the time taken tells nothing of how
// much of a guess was right.
bool same_secret(const std::string &guess, const std::string &secret)
{
    // A length mismatch is recorded here instead of returned at once, so a guess of any length
    // goes through the same loop.
    unsigned char diff = guess.size() == secret.size() ? 0 : 1;
    // The secret's length bounds the loop, and a guess that has run out counts as 0, so the index
    // stays in range.
    for (size_t i = 0; i < secret.size(); i++)
        diff |= static_cast<unsigned char>((i < guess.size() ? guess[i] : 0) ^ secret[i]);
    return diff == 0;
}

// The port is required: for port 8080 "localhost:8080" passes, while "localhost", ":8080" and an
// empty Host do not.
bool names_this_server(const std::string &host, int port)
{
    std::string suffix = ":" + std::to_string(port);
    // The size test comes first because the unsigned subtraction after it would wrap for a host
    // shorter than the suffix.
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || strcasecmp(name.c_str(), "localhost") == 0;
}

}  // namespace

Access check_access(const std::string &host, const std::string &path, int port, const std::string &token)
{
    if (!names_this_server(host, port))
        return Access::WrongHost;
    if (path.empty() || path[0] != '/')
        return Access::WrongToken;
    // The search skips the leading slash: "/abc/state" gives end 4 and first "abc".
    size_t end = path.find('/', 1);
    std::string first = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (!same_secret(first, token))
        return Access::WrongToken;
    // Any path below the token is granted, even one that no route serves; only a bare "/TOKEN" is
    // redirected.
    return end == std::string::npos ? Access::AddSlash : Access::Granted;
}

const char *const kForbiddenPage = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>vek web: wrong or missing token</title></head>
<body style="font: 16px/1.5 sans-serif; margin: 2em; max-width: 44em">
<h1 style="font-size: 1.3em">This address has a wrong or missing token</h1>
<p>The live view answers only at the address that <code>vek web</code> printed when it
started, which carries a secret token, for example
<code>vekweb: open http://127.0.0.1:PORT/0123456789abcdef0123456789abcdef/</code>.
Look for that line in the terminal where <code>vek web</code> runs and open the address
as printed (its trailing slash included). Each start of <code>vek web</code> makes a new
token: an address from an earlier run no longer opens the page.</p>
</body></html>
)PAGE";

}  // namespace vekweb
