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

// Sets the option key=value of spec; an error text, or "" when it is set.
std::string set_option(ServiceSpec &spec, const std::string &key, const std::string &value) {
    if (key == "restart") {
        if (value == "always") spec.restart = Restart::always;
        else if (value == "on-failure") spec.restart = Restart::on_failure;
        else if (value == "never") spec.restart = Restart::never;
        else return "restart must be always, on-failure or never, not '" + value + "'";
        return "";
    }
    if (key == "backoff" || key == "backoff-max" || key == "heartbeat") {
        int ms = parse_duration(value);
        if (ms <= 0) return key + " wants a duration such as 100ms or 2s, not '" + value + "'";
        (key == "backoff" ? spec.backoff_ms : key == "backoff-max" ? spec.backoff_max_ms
                                                                  : spec.heartbeat_ms) = ms;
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
        spec.limit = count;
        spec.window_ms = window;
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
    ServiceSpec spec;
    words >> spec.name;
    spec.endpoint = service_endpoint(spec.name);
    if (spec.endpoint < 0) {
        *error = "'" + spec.name + "' is not a name a service may take (fs, mem, log, tty, ds, init)";
        return spec;
    }
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        if (spec.argv.empty() && eq != std::string::npos && eq > 0) {
            *error = set_option(spec, word.substr(0, eq), word.substr(eq + 1));
            if (!error->empty()) return spec;
            continue;
        }
        spec.argv.push_back(spec.argv.empty() ? resolve(word, file) : word);
    }
    if (spec.argv.empty()) *error = "no command for " + spec.name;
    else if (spec.backoff_max_ms < spec.backoff_ms) *error = "backoff-max is below backoff";
    return spec;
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
    std::vector<ServiceSpec> specs;
    std::set<std::string> names;
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string where = path + ":" + std::to_string(number);
        std::string error;
        ServiceSpec spec = parse_line(line, path, &error);
        if (error.empty() && !names.insert(spec.name).second) error = spec.name + " is named twice";
        if (!error.empty()) {
            errors->push_back(where + ": " + error);
            continue;
        }
        spec.where = where;
        specs.push_back(spec);
    }
    if (specs.empty() && errors->empty()) errors->push_back(path + ": no services");
    if (!errors->empty()) specs.clear();
    return specs;
}

}  // namespace rs
