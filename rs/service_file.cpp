// Reading the service file. Every line is checked before anything starts,
// so that a typo in the last line does not leave half a system running.
#include "service_file.h"

#include <fstream>
#include <set>
#include <sstream>

namespace rs {

namespace {

// The system names a service may take: the kernel gives each a fixed slot.
// pm, rs and the kernel's tasks have their own programs.
struct SystemName {
    const char *name;
    int endpoint;
};
constexpr SystemName kServiceNames[] = {{"fs", 1}, {"mem", 3}, {"log", 4},
                                        {"tty", 5}, {"ds", 6},  {"init", 7}};

// "250ms", "2s" or "1.5s" in milliseconds; -1 when malformed.
int parse_duration(const std::string &text) {
    size_t used = 0;
    double value;
    try {
        value = std::stod(text, &used);
    } catch (...) {
        return -1;
    }
    std::string unit = text.substr(used);
    double ms = unit == "ms" ? value : unit == "s" ? value * 1000 : -1;
    return ms < 0 || ms > 3600e3 ? -1 : int(ms);
}

// Sets the option key=value of desc; an error text, or "" when it is set.
std::string set_option(ServiceSpec &desc, const std::string &key, const std::string &value) {
    if (key == "restart") {
        if (value == "always") desc.restart = Restart::always;
        else if (value == "on-failure") desc.restart = Restart::on_failure;
        else if (value == "never") desc.restart = Restart::never;
        else return "restart must be always, on-failure or never, not '" + value + "'";
        return "";
    }
    if (key == "backoff" || key == "backoff-max" || key == "heartbeat") {
        int ms = parse_duration(value);
        if (ms <= 0) return key + " wants a duration such as 100ms or 2s, not '" + value + "'";
        (key == "backoff" ? desc.backoff_ms : key == "backoff-max" ? desc.backoff_max_ms
                                                                  : desc.heartbeat_ms) = ms;
        return "";
    }
    if (key == "limit") {
        size_t slash = value.find('/');
        int window = slash == std::string::npos ? -1 : parse_duration(value.substr(slash + 1));
        int count = -1;
        try {
            count = std::stoi(value.substr(0, slash));
        } catch (...) {
        }
        if (count < 0 || window <= 0) return "limit wants RESTARTS/WINDOW such as 5/60s, not '" + value + "'";
        desc.limit = count;
        desc.window_ms = window;
        return "";
    }
    return "unknown option '" + key + "' (restart, backoff, backoff-max, limit, heartbeat)";
}

// A command path with a slash but not absolute is relative to the file.
std::string resolve(const std::string &program, const std::string &file) {
    if (program.find('/') == std::string::npos || program[0] == '/') return program;
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? program : file.substr(0, slash + 1) + program;
}

// One line's service, or its error in *error.
ServiceSpec parse_line(const std::string &line, const std::string &file, std::string *error) {
    std::istringstream words(line);
    ServiceSpec desc;
    words >> desc.name;
    desc.endpoint = service_endpoint(desc.name);
    if (desc.endpoint < 0) {
        *error = "'" + desc.name + "' is not a name a service may take (fs, mem, log, tty, ds, init)";
        return desc;
    }
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        if (desc.argv.empty() && eq != std::string::npos && eq > 0) {
            *error = set_option(desc, word.substr(0, eq), word.substr(eq + 1));
            if (!error->empty()) return desc;
            continue;
        }
        desc.argv.push_back(desc.argv.empty() ? resolve(word, file) : word);
    }
    if (desc.argv.empty()) *error = "no command for " + desc.name;
    else if (desc.backoff_max_ms < desc.backoff_ms) *error = "backoff-max is below backoff";
    return desc;
}

}  // namespace

int service_endpoint(const std::string &name) {
    for (const SystemName &n : kServiceNames)
        if (name == n.name) return n.endpoint;
    return -1;
}

std::vector<ServiceSpec> read_service_file(const std::string &path, std::vector<std::string> *errors) {
    std::ifstream in(path);
    if (!in) {
        errors->push_back(path + ": cannot be read");
        return {};
    }
    std::vector<ServiceSpec> descs;
    std::set<std::string> names;
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string where = path + ":" + std::to_string(number);
        std::string error;
        ServiceSpec desc = parse_line(line, path, &error);
        if (error.empty() && !names.insert(desc.name).second) error = desc.name + " is named twice";
        if (!error.empty()) {
            errors->push_back(where + ": " + error);
            continue;
        }
        desc.where = where;
        descs.push_back(desc);
    }
    if (descs.empty() && errors->empty()) errors->push_back(path + ": no services");
    if (!errors->empty()) descs.clear();
    return descs;
}

}  // namespace rs
