// vekrun's messages: each is gathered whole and written with one write, as
// the C library's buffered streams did.
#pragma once

#include <limits.h>
#include <stddef.h>

namespace vekrun {

// An error number, shown in the C library's words ("No such file or directory").
struct Error {
    int number;
};

class Message {
public:
    Message &operator<<(const char *text);
    Message &operator<<(int number);
    Message &operator<<(Error err);
    // Writes what was gathered to fd (1 or 2).
    void send(int fd);
    // Writes number in decimal and a zero byte to out (12 bytes at most).
    static void format_int(char *out, int number);

private:
    char text_[3 * PATH_MAX + 512];  // a line naming two paths and more
    size_t len_ = 0;
};

}  // namespace vekrun
