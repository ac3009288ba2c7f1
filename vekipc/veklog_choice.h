// Between the logging facility and the choice of where its lines go
// (libvekipc's own; nothing here is exported).
#pragma once

#define VEKLOG_HIDDEN __attribute__((visibility("hidden")))

// Points notices and trace lines at the descriptors, without writing what a
// batch gathered: the choice may be made from inside a write.
VEKLOG_HIDDEN void vek_log_point(int notice_fd, int trace_fd);
// vek_log_from_environment's choice, made without writing what a batch
// gathered.
VEKLOG_HIDDEN void vek_log_choose(int out, int err, int min_fd, int *notice_fd, int *trace_fd);
