// vekrun on the C library: its wrappers and main. Used where the raw build
// cannot be (sanitizer builds, whose runtime needs the C library; processors
// the raw build does not know).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "vekrun_sys.h"

namespace {

long result(long r) { return r < 0 ? -errno : r; }

}  // namespace

namespace vekrun::sys {

long write(int fd, const void *buf, size_t len) { return result(::write(fd, buf, len)); }
long readlink(const char *path, char *buf, size_t len) { return result(::readlink(path, buf, len)); }
long access(const char *path, int mode) { return result(::access(path, mode)); }
long open_dir(const char *path) { return result(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC)); }
long close(int fd) { return result(::close(fd)); }
long getcwd(char *buf, size_t len) { return ::getcwd(buf, len) == nullptr ? -errno : 0; }
long execve(const char *path, char *const argv[], char *const envp[]) {
    return result(::execve(path, argv, envp));
}

}  // namespace vekrun::sys

int main(int argc, char **argv, char **envp) { return vekrun::run(argc, argv, envp); }
