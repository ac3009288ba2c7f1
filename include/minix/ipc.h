/* The MINIX message: 36 bytes, the same memory image on every host.
 *
 * Every field is 32 bits wide (16 for the shorts of mess_5). The
 * pointer-typed fields of MINIX are plain 32-bit values here: they travel
 * between processes and are never used as addresses. */
#ifndef VEK_MINIX_IPC_H
#define VEK_MINIX_IPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t mnx_ptr_t; /* a MINIX pointer field: 32 bits, never dereferenced */

typedef struct {
    int32_t m1i1, m1i2, m1i3;
    mnx_ptr_t m1p1, m1p2, m1p3;
} mess_1;

typedef struct {
    int32_t m2i1, m2i2, m2i3;
    int32_t m2l1, m2l2;
    mnx_ptr_t m2p1;
} mess_2;

typedef struct {
    int32_t m3i1, m3i2;
    mnx_ptr_t m3p1;
    char m3ca1[14]; /* followed by 2 fill bytes */
} mess_3;

typedef struct {
    int32_t m4l1, m4l2, m4l3, m4l4, m4l5;
} mess_4;

typedef struct {
    int16_t m5c1, m5c2;
    int32_t m5i1, m5i2;
    int32_t m5l1, m5l2, m5l3;
} mess_5;

typedef struct {
    int32_t m7i1, m7i2, m7i3, m7i4;
    mnx_ptr_t m7p1, m7p2;
} mess_7;

typedef struct {
    int32_t m8i1, m8i2;
    mnx_ptr_t m8p1, m8p2, m8p3, m8p4;
} mess_8;

typedef struct {
    int32_t m_source; /* endpoint of the sender; the kernel fills it in on delivery */
    int32_t m_type;   /* request type, or result of an answer */
    union {
        mess_1 m_m1;
        mess_2 m_m2;
        mess_3 m_m3;
        mess_4 m_m4;
        mess_5 m_m5;
        mess_7 m_m7;
        mess_8 m_m8;
    } m_u;
} message;

#ifdef __cplusplus
}
#define VEK_STATIC_ASSERT static_assert
#else
#define VEK_STATIC_ASSERT _Static_assert
#endif

VEK_STATIC_ASSERT(sizeof(mess_3) == 28, "mess_3 is 28 bytes");
VEK_STATIC_ASSERT(sizeof(message) == 36, "message is 36 bytes");
VEK_STATIC_ASSERT(__builtin_offsetof(message, m_u) == 8, "m_u at 8");
VEK_STATIC_ASSERT(__builtin_offsetof(mess_3, m3ca1) == 12, "m3ca1 at 12 of m_u");
VEK_STATIC_ASSERT(__builtin_offsetof(mess_2, m2l2) == 16, "m2l2 at 16 of m_u");
VEK_STATIC_ASSERT(__builtin_offsetof(mess_4, m4l5) == 16, "m4l5 at 16 of m_u");
VEK_STATIC_ASSERT(__builtin_offsetof(mess_5, m5i1) == 4, "m5i1 at 4 of m_u");
VEK_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "records travel as their memory image: little-endian hosts only");

#endif /* VEK_MINIX_IPC_H */
