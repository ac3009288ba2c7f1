// Reading and parsing the status socket's snapshot.
#include "vekstatus_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "vek/vekstatus.h"

namespace vekstatus {

namespace {

// "key=value" words of one line after its first word.
std::map<std::string, std::string> fields_of(std::istringstream &in)
{
    std::map<std::string, std::string> f;
    std::string word;
    while (in >> word) {
        // The first '=' divides the word, so a value may hold others. A word without one is
        // skipped, "senders=" is kept with an empty value, and a repeated key keeps its last
        // value.
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return f;
}

// The whole value must be one decimal number: "12" passes, while "12x", an overflowing value, an
// empty one or a missing key gives false. *out may have been written even then, so callers look at
// the result first.
bool number(const std::map<std::string, std::string> &f, const char *key, long long *out)
{
    auto it = f.find(key);
    // Empty text has to be caught here: strtoll would return 0 for it with end on the terminator,
    // which the last test accepts.
    if (it == f.end() || it->second.empty())
        return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise fail a good number.
    errno = 0;
    *out = std::strtoll(it->second.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// "9,10" gives 9 and 10. Empty items are dropped, so empty text gives an empty list, not a 0.
std::vector<int> number_list(const std::string &text)
{
    std::vector<int> v;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            v.push_back(std::atoi(item.c_str()));
    return v;
}

// Two hex digits make one character: "6162" gives "ab". In this form a name with a space stays one
// word for fields_of. A last odd digit is ignored.
std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

std::optional<Slot> slot_of(const std::map<std::string, std::string> &f)
{
    long long v[12];
    // The order here fixes the indexes of v below: "nr" is v[0], "sendrec" v[11]. A new key goes
    // at the end, with v made longer. All of these are required; name, senders and pending are
    // not, and read as empty when absent.
    const char *keys[] = {"nr", "ep", "lpid", "flags", "getfrom", "sendto",
                          "kseq", "pseq", "hello", "dead", "heard_ms", "sendrec"};
    for (size_t i = 0; i < std::size(keys); i++)
        if (!number(f, keys[i], &v[i]))
            return std::nullopt;
    Slot s;
    s.nr = int(v[0]);
    s.endpoint = int(v[1]);
    s.lpid = int(v[2]);
    s.flags = unsigned(v[3]);
    s.getfrom = int(v[4]);
    s.sendto = int(v[5]);
    s.kseq = static_cast<unsigned long>(v[6]);
    s.pseq = static_cast<unsigned long>(v[7]);
    s.hello = static_cast<unsigned long>(v[8]);
    s.dead = static_cast<unsigned long>(v[9]);
    s.heard_ms = v[10];
    s.sendrec = v[11] != 0;
    auto get = [&](const char *k) { auto it = f.find(k); return it == f.end() ? std::string() : it->second; };
    s.name = unhex(get("name"));
    s.senders = number_list(get("senders"));
    s.pending = number_list(get("pending"));
    return s;
}

// A connected socket to the kernel's status name; -1 with *why set.
int connect_status(std::string *why)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("cannot make a socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_un a;
    // The length goes to connect as returned: an abstract socket name is delimited by its length,
    // not by a null byte.
    socklen_t len = vek_status_address(&a);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        *why = "no kernel runs here: nothing listens on its status socket (@" VEK_STATUS_SOCKET
               ") in this network namespace";
        close(fd);
        return -1;
    }
    return fd;
}

// True when the socket's owner may be believed: root, this user, or the
// user VEK_KERNEL_UID names.
bool trusted_owner(int fd, std::string *why)
{
    // Linux itself supplies these credentials, so they do not rest on anything the other end
    // writes.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        *why = "cannot tell who holds the status socket";
        return false;
    }
    const char *named = std::getenv("VEK_KERNEL_UID");
    // The variable is compared as text with the decimal uid: "1000" matches uid 1000, but "01000"
    // or a user name does not. Unset or empty, it adds nobody.
    if (cred.uid == 0 || cred.uid == geteuid() ||
        (named != nullptr && *named != '\0' && std::to_string(cred.uid) == named))
        return true;
    *why = "the status socket is held by uid " + std::to_string(cred.uid) + " (pid " +
           std::to_string(cred.pid) +
           "), neither root nor this user: not a kernel to trust (VEK_KERNEL_UID names another)";
    return false;
}

}  // namespace

// The pointer leads into slots: it lasts only while this Status lives and its slots are not
// changed. Null means that no slot in the snapshot has the number.
const Slot *Status::by_nr(int nr) const
{
    for (const Slot &s : slots)
        if (s.nr == nr)
            return &s;
    return nullptr;
}

// An endpoint carries a generation besides the slot, so one kept from a slot's earlier holder
// finds nothing here, where by_nr would find the new holder.
const Slot *Status::by_endpoint(int endpoint) const
{
    for (const Slot &s : slots)
        if (s.endpoint == endpoint)
            return &s;
    return nullptr;
}

// Expects the "vekstatus" line, then slots, then "end"; only "end" yields a Status, so an answer
// cut short is never taken for a smaller table. Lines of other kinds are skipped, as are slots
// before a good head.
std::optional<Status> parse_status(const std::string &text, std::string *why)
{
    std::istringstream lines(text);
    std::string line;
    Status st;
    bool head = false;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // Tested before the head is required, since a refusal may come in its place. The kernel's
        // own line becomes the reason.
        if (kind.rfind("refused:", 0) == 0) {
            *why = "the kernel " + line;
            return std::nullopt;
        }
        if (kind == "vekstatus") {
            int version = 0;
            in >> version;
            if (version != VEK_STATUS_VERSION) {
                *why = "the kernel speaks status version " + std::to_string(version) +
                       ", this tool " + std::to_string(VEK_STATUS_VERSION);
                return std::nullopt;
            }
            // The kind and version have already been taken from the stream, so only the key=value
            // words remain.
            auto f = fields_of(in);
            long long kpid = 0, uid = 0;
            // With either number missing head stays false, later slots and "end" are passed over,
            // and the answer is reported as not a status.
            head = number(f, "kpid", &kpid) && number(f, "uid", &uid);
            st.kpid = int(kpid);
            st.uid = unsigned(uid);
        } else if (kind == "slot" && head) {
            std::optional<Slot> s = slot_of(fields_of(in));
            if (!s) {
                *why = "a slot line of the kernel's status is malformed: " + line;
                return std::nullopt;
            }
            st.slots.push_back(*s);
        } else if (kind == "end" && head) {
            return st;
        }
    }
    *why = head ? "the kernel's status ended early" : "the status socket's answer is not a status";
    return std::nullopt;
}

std::optional<Status> read_status(std::string *why)
{
    int fd = connect_status(why);
    if (fd < 0)
        return std::nullopt;
    // The owner is checked before a byte is read, so text from an unaccepted holder never reaches
    // the parser.
    if (!trusted_owner(fd, why)) {
        close(fd);
        return std::nullopt;
    }
    timeval limit{5, 0};  // the kernel answers at once; never wait for ever
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream, a timeout and a read error all stop here without a message of their own:
        // the parser finds "end" missing and sets the reason.
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return parse_status(text, why);
}

}  // namespace vekstatus
