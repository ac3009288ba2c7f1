// Running the program as the shell would find it.
#pragma once

namespace vekrun {

// Executes file with argv and envp as execvp does: a name without a slash is
// looked for in path (the caller's PATH, or nullptr for the default); a file
// the kernel cannot execute but may read is run by /bin/sh. Returns the error
// number when nothing could be executed: EACCES when some candidate was
// found but refused, otherwise the last error.
int exec_program(const char *file, char *const argv[], char *const envp[], const char *path);

}  // namespace vekrun
