// The service file of vekrs: one service a line,
//   NAME [OPTION=VALUE]... COMMAND [ARG]...
// '#' starts a comment; blank lines are skipped.
#pragma once

#include <string>
#include <vector>

namespace rs {

enum class Restart { always, on_failure, never };

struct ServiceSpec {
    std::string name;                  // the system name the service binds
    int endpoint = 0;                  // that name's fixed endpoint
    std::vector<std::string> argv;     // the command line
    Restart restart = Restart::on_failure;
    int backoff_ms = 100;              // first pause before a restart
    int backoff_max_ms = 5000;         // the pause doubles up to this
    int limit = 5;                     // at most this many restarts ...
    int window_ms = 60000;             // ... within this window
    int heartbeat_ms = 0;              // ping period; 0: no heartbeat
    std::string where;                 // "file:line", for messages
};

// The services of path in file order. On any error, every error as
// "file:line: text" in *errors and no services.
std::vector<ServiceSpec> read_service_file(const std::string &path,
                                           std::vector<std::string> *errors);

// The endpoint of a system name rs may give a service, or -1.
int service_endpoint(const std::string &name);

}  // namespace rs
