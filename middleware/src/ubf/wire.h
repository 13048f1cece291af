/*
 * How UBF buffers travel between processes: the used bytes of a buffer are sent
 * as they stand, and the receiver rebuilds and checks them before anyone reads them.
 */
#ifndef KVT_UBF_WIRE_H
#define KVT_UBF_WIRE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Number of bytes of p_ub to send (its used part), or -1 with Berror when p_ub
 * is not a UBF buffer. */
long kvt_ubf_wire_size(const char* p_ub);

/* A new buffer (as from tpalloc("UBF", ...)) holding a copy of the n received
 * bytes, after checking that they form a well-formed buffer whose every field
 * lies inside them. NULL with Berror set when they do not; nothing is read
 * outside bytes[0..n). */
char* kvt_ubf_from_wire(const char* bytes, long n);

/* The same check, then the bytes copied into p_ub, a live buffer of at least n
 * bytes, in place of what it held: 1. 0 when p_ub is NULL, not a live buffer or
 * too small, and is left as it was; -1 with Berror when the bytes are not a
 * well-formed buffer. Saves a new buffer per reply for a caller that passes
 * the last one back. */
int kvt_ubf_from_wire_into(char* p_ub, const char* bytes, long n);

#ifdef __cplusplus
}
#endif

#endif
