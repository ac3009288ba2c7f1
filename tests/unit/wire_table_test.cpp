// The protocol table as the build wrote it for the other languages
// (share/vek/vekwire.py and vekwire.sh, by cmake/VekWire.cmake's reading of
// vek/vekwire.h) holds every row the compiler reads in the same header, with
// the same values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vek/vekminix.h"

namespace {

const std::string kWireDir = std::string(VEK_BIN_DIR) + "/../share/vek/";

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The first line that starts with prefix, or "" (with a failure) when none does.
std::string line_starting(const std::vector<std::string> &lines, const std::string &prefix) {
    for (const std::string &line : lines)
        if (line.rfind(prefix, 0) == 0) return line;
    ADD_FAILURE() << "no line starts with: " << prefix;
    return "";
}

// The integer after "NAME = " on its line of the Python table.
long python_value(const std::vector<std::string> &lines, const std::string &name) {
    std::string line = line_starting(lines, name + " = ");
    return line.empty() ? 0 : std::strtol(line.c_str() + name.size() + 3, nullptr, 0);
}

std::string quoted(const char *text) { return std::string("\"") + text + "\""; }

// A row as it stands between the parentheses of the Python table: its
// quoted and bare fields joined by ", ".
std::string row(std::initializer_list<std::string> fields) {
    std::string out;
    for (const std::string &f : fields) out += (out.empty() ? "" : ", ") + f;
    return "    (" + out + "),";
}

struct Number {
    const char *name;
    long value;
};

#define VEK_TEST_NUMBER_(name, value, ...) Number{#name, name},
const Number kNumbers[] = {VEK_WIRE_NUMBERS(VEK_TEST_NUMBER_)};
const Number kStates[] = {VEK_WIRE_STATES(VEK_TEST_NUMBER_)};
const Number kCodes[] = {VEK_WIRE_CODES(VEK_TEST_NUMBER_) VEK_WIRE_ERRORS(VEK_TEST_NUMBER_)};
#undef VEK_TEST_NUMBER_

}  // namespace

TEST(WireTable, PythonHasEveryNumberCodeAndStateWithItsValue) {
    auto py = lines_of(kWireDir + "vekwire.py");
    EXPECT_EQ(line_starting(py, "VEK_HOST = "), std::string("VEK_HOST = ") + quoted(VEK_HOST));
    for (const Number &n : kNumbers) EXPECT_EQ(python_value(py, n.name), n.value) << n.name;
    for (const Number &n : kStates) EXPECT_EQ(python_value(py, n.name), n.value) << n.name;
    for (const Number &c : kCodes) EXPECT_EQ(python_value(py, c.name), c.value) << c.name;
}

TEST(WireTable, PythonHasEveryRowOfTheTables) {
    auto py = lines_of(kWireDir + "vekwire.py");
#define VEK_TEST_CODE_(name, value, channel, sender, partner, answer) \
    line_starting(py, row({quoted(#name), #value, quoted(#channel), quoted(#sender), quoted(#partner), quoted(#answer)}));
    VEK_WIRE_CODES(VEK_TEST_CODE_)
#undef VEK_TEST_CODE_
#define VEK_TEST_ERROR_(name, value, channel, meaning) \
    line_starting(py, row({quoted(#name), #value, quoted(#channel), quoted(meaning)}));
    VEK_WIRE_ERRORS(VEK_TEST_ERROR_)
#undef VEK_TEST_ERROR_
#define VEK_TEST_NAME_(p_nr, name) line_starting(py, row({std::to_string(p_nr), quoted(name)}));
    VEK_WIRE_SYSTEM_NAMES(VEK_TEST_NAME_)
#undef VEK_TEST_NAME_
#define VEK_TEST_FIELD_(name, member, offset, size, meaning) \
    line_starting(py, row({quoted(#name), std::to_string(offset), std::to_string(size)}));
    VEK_WIRE_FIELDS(VEK_TEST_FIELD_)
#undef VEK_TEST_FIELD_
}

// The shell's facts are exactly what `vekkernel --print-config` prints
// (tools/vekctl/wire_config_test.sh compares the two): every number under
// a VEK_ name, every code as VEK_CODE_NAME, in decimal.
TEST(WireTable, ShellHasEveryNumberAndCodeInDecimal) {
    std::vector<std::string> expected{std::string("VEK_HOST=") + VEK_HOST};
    for (const Number &n : kNumbers) {
        std::string name = n.name;
        if (name.rfind("VEK_", 0) != 0) name = "VEK_" + name;
        expected.push_back(name + "=" + std::to_string(n.value));
    }
    for (const Number &c : kCodes) expected.push_back(std::string("VEK_CODE_") + c.name + "=" + std::to_string(c.value));
    EXPECT_EQ(lines_of(kWireDir + "vekwire.sh"), expected);
}
