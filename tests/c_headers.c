/* The public headers compile as C11 on their own. */
#include "minix/ipc.h"
#include "vek/kcall.h"
#include "vek/vekipc.h"
#include "vek/veklib.h"
#include "vek/veklog.h"
#include "vek/vekminix.h"
#include "vek/vekstatus.h"

int vek_c_headers_compile(void) { return (int)sizeof(vek_msg_t); }
