// Finding the runtime: VEK_LIB, or beside the launcher.
#include "runtime_path.h"

#include <limits.h>
#include <unistd.h>

#include "message.h"
#include "vekrun_sys.h"

#ifndef VEK_INSTALL_LIBDIR
#define VEK_INSTALL_LIBDIR "lib"
#endif

namespace vekrun {

namespace {

constexpr const char *kLibName = "libveklib.so";
// Where the runtime is looked for, after the launcher's folder.
constexpr char kBesideLib[] = "/../lib/libveklib.so";
constexpr char kBesideInstallLib[] = "/../" VEK_INSTALL_LIBDIR "/libveklib.so";
constexpr size_t kLongerSuffix = sizeof kBesideLib > sizeof kBesideInstallLib ? sizeof kBesideLib : sizeof kBesideInstallLib;

// The folder of this program into dir (PATH_MAX bytes); "" when unknown.
void dir_of_self(char *dir) {
    long n = sys::readlink("/proc/self/exe", dir, PATH_MAX - 1);
    dir[n > 0 ? n : 0] = '\0';
    char *slash = nullptr;
    for (char *at = dir; *at != '\0'; ++at)
        if (*at == '/') slash = at;
    if (slash != nullptr) *slash = '\0';
}

// The folder dir with every link and "." or ".." resolved, into out
// (PATH_MAX bytes): the path the kernel gives the folder once it is open.
// False when the folder does not exist.
bool resolve_folder(const char *dir, char *out) {
    long fd = sys::open_dir(dir);
    if (fd < 0) return false;
    char link[32] = "/proc/self/fd/";
    Message::format_int(link + text_len(link), int(fd));
    long n = sys::readlink(link, out, PATH_MAX - 1);
    sys::close(int(fd));
    if (n > 0 && out[0] == '/') {
        out[n] = '\0';
        return true;
    }
    // No /proc: the folder as given, made absolute against the working folder.
    if (dir[0] == '/') {
        if (text_len(dir) >= PATH_MAX) return false;
        *put_text(out, dir) = '\0';
        return true;
    }
    if (sys::getcwd(out, PATH_MAX) < 0) return false;
    size_t len = text_len(out);
    if (len + 1 + text_len(dir) >= PATH_MAX) return false;
    *put_text(put_text(out + len, "/"), dir) = '\0';
    return true;
}

// The absolute path of an existing, readable file into full (PATH_MAX
// bytes); false when there is none. Only the folder is resolved: the file
// keeps its name (a link to a versioned file).
bool existing(const char *path, char *full) {
    const char *slash = nullptr;
    for (const char *at = path; *at != '\0'; ++at)
        if (*at == '/') slash = at;
    const char *file = slash == nullptr ? path : slash + 1;
    if (*file == '\0') return false;
    size_t dir_len = slash == nullptr ? 1 : slash == path ? 1 : size_t(slash - path);
    if (dir_len >= PATH_MAX) return false;
    char dir[dir_len + 1];  // sized to fit: each stack page touched is a page fault
    *put_bytes(dir, slash == nullptr ? "." : path, dir_len) = '\0';
    if (!resolve_folder(dir, full)) return false;
    size_t len = text_len(full);
    if (len + 1 + text_len(file) >= PATH_MAX) return false;
    *put_text(put_text(full + len, "/"), file) = '\0';
    return sys::access(full, R_OK) == 0;
}

}  // namespace

bool find_runtime(char **envp, char *lib) {
    const char *env = env_value(envp, "VEK_LIB");
    if (env != nullptr && *env != '\0') {
        if (existing(env, lib)) return true;
        (Message() << "vekrun: VEK_LIB=" << env << ": no such library\n").send(2);
        return false;
    }
    dir_of_self(lib);  // lib is free until a candidate is found
    size_t dir_len = text_len(lib);
    char tried[2][dir_len + kLongerSuffix];  // sized to fit, as in existing()
    *put_text(put_text(tried[0], lib), kBesideLib) = '\0';
    *put_text(put_text(tried[1], lib), kBesideInstallLib) = '\0';
    for (const char *candidate : tried)
        if (existing(candidate, lib)) return true;
    (Message() << "vekrun: cannot find " << kLibName << " (looked for " << tried[0] << " and "
               << tried[1] << "; set VEK_LIB)\n")
        .send(2);
    return false;
}

}  // namespace vekrun
