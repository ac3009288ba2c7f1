// Where the runtime libveklib.so is.
#pragma once

namespace vekrun {

// The runtime's absolute path into lib (PATH_MAX bytes): VEK_LIB when set,
// otherwise found beside this program, <dir>/../lib/ or <dir>/../<install
// libdir>/. False after telling the user where it looked.
bool find_runtime(char **envp, char *lib);

}  // namespace vekrun
