// execvp's search and fall-backs, on raw execve.
#include "exec_program.h"

#include <errno.h>
#include <limits.h>

#include "vekrun_sys.h"

namespace vekrun {

namespace {

constexpr const char *kDefaultPath = "/bin:/usr/bin";  // the C library's, when PATH is unset
constexpr const char *kShell = "/bin/sh";

// A program without "#!" that the kernel refuses (ENOEXEC) is a shell script:
// runs kShell with the file and the program's arguments. Returns the error.
int exec_as_script(const char *file, char *const argv[], char *const envp[]) {
    int argc = 0;
    while (argv[argc] != nullptr) ++argc;
    const char *shell_argv[argc + 3];  // the shell, the file, argv[1..], nullptr
    shell_argv[0] = kShell;
    shell_argv[1] = file;
    for (int i = 1; i <= argc; ++i) shell_argv[i + 1] = argv[i];  // with the final nullptr
    if (argc == 0) shell_argv[2] = nullptr;
    return int(-sys::execve(kShell, const_cast<char *const *>(shell_argv), envp));
}

// One attempt; returns the error number.
int try_exec(const char *file, char *const argv[], char *const envp[]) {
    int err = int(-sys::execve(file, argv, envp));
    if (err == ENOEXEC) err = exec_as_script(file, argv, envp);
    return err;
}

// Errors after which the search goes on with PATH's next folder.
bool look_further(int err) {
    return err == EACCES || err == ENOENT || err == ESTALE || err == ENOTDIR || err == ENODEV ||
           err == ETIMEDOUT;
}

}  // namespace

int exec_program(const char *file, char *const argv[], char *const envp[], const char *path) {
    if (*file == '\0') return ENOENT;
    if (has_char(file, '/')) return try_exec(file, argv, envp);
    if (path == nullptr) path = kDefaultPath;
    size_t file_len = text_len(file);
    if (file_len >= NAME_MAX) return ENAMETOOLONG;
    bool refused = false;
    int err = ENOENT;
    for (const char *dir = path;;) {
        size_t dir_len = 0;
        while (dir[dir_len] != '\0' && dir[dir_len] != ':') ++dir_len;
        // An empty entry is the working folder: the name as it stands.
        if (dir_len < PATH_MAX) {
            char candidate[dir_len + 1 + file_len + 1];  // sized to fit: fewer stack pages touched
            char *end = put_bytes(candidate, dir, dir_len);
            if (dir_len > 0) *end++ = '/';
            *put_bytes(end, file, file_len) = '\0';
            err = try_exec(candidate, argv, envp);
            if (!look_further(err)) return err;
            if (err == EACCES) refused = true;
        }
        if (dir[dir_len] == '\0') break;
        dir += dir_len + 1;
    }
    return refused ? EACCES : err;
}

}  // namespace vekrun
