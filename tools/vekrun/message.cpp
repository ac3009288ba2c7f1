// vekrun's messages and the error texts they quote.
#include "message.h"

#include <errno.h>

#include "vekrun_sys.h"

namespace vekrun {

// Collects text in a fixed buffer inside the object and writes it out on send, using raw system
// calls and no heap. The number and error overloads turn their value into text and pass it to this
// one, which alone fills the buffer. A full buffer is sent to fd 2 at once and gathering starts
// again from its beginning.
Message &Message::operator<<(const char *text) {
    for (; *text != '\0'; ++text) {
        if (len_ == sizeof text_) send(2);  // only a path longer than PATH_MAX gets here
        text_[len_++] = *text;
    }
    return *this;
}

void Message::format_int(char *out, int number) {
    // Twelve bytes fit the longest int, "-2147483648", with its zero byte. Digits come out lowest
    // first, so they are stored backwards from the end.
    char digits[12];
    char *at = digits + sizeof digits;
    *--at = '\0';
    // Negating as unsigned also works for the smallest int, whose positive value does not fit in
    // an int.
    unsigned magnitude = number < 0 ? 0u - unsigned(number) : unsigned(number);
    // The body runs before the test, so 0 still gives one digit.
    do *--at = char('0' + magnitude % 10); while ((magnitude /= 10) != 0);
    if (number < 0) *--at = '-';
    while ((*out++ = *at++) != '\0') {
    }
}

Message &Message::operator<<(int number) {
    char digits[12];
    format_int(digits, number);
    return *this << digits;
}

void Message::send(int fd) {
    for (size_t done = 0; done < len_;) {
        // The raw call returns the error as a negative number. A short write only advances done,
        // and the loop sends the rest.
        long n = sys::write(fd, text_ + done, len_ - done);
        if (n == -EINTR) continue;
        if (n <= 0) break;  // nobody to tell
        done += size_t(n);
    }
    // The buffer is emptied even when writing failed, so unsent text is dropped and the object can
    // be filled again.
    len_ = 0;
}

namespace {

struct ErrorText {
    int err;
    const char *text;
};

// The errors an exec, an access or a readlink can give, with the C library's
// words for them.
constexpr ErrorText kErrorTexts[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EIO, "Input/output error"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ETXTBSY, "Text file busy"},
    {ENAMETOOLONG, "File name too long"},
    {ELOOP, "Too many levels of symbolic links"},
    {ELIBBAD, "Accessing a corrupted shared library"},
    {ETIMEDOUT, "Connection timed out"},
    {ESTALE, "Stale file handle"},
};

}  // namespace

// A number not in the table is shown as "Unknown error " and its decimal value.
Message &Message::operator<<(Error err) {
    for (const ErrorText &e : kErrorTexts)
        if (e.err == err.number) return *this << e.text;
    return *this << "Unknown error " << err.number;
}

}  // namespace vekrun
