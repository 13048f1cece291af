/*
 * What the buffer allocator tells the server runtime, so that the runtime can
 * release a call's request buffer exactly once even when its service reallocated
 * or freed it. tprealloc calls kvt_atmi_buffer_moved after moving a buffer and
 * tpfree calls kvt_atmi_buffer_freed before releasing one; both are no-ops
 * outside a service call. The allocator may reference them weakly.
 */
#ifndef KVT_ATMI_BUFFER_EVENTS_H
#define KVT_ATMI_BUFFER_EVENTS_H

#ifdef __cplusplus
extern "C" {
#endif

void kvt_atmi_buffer_moved(char *from, char *to);
void kvt_atmi_buffer_freed(char *ptr);

#ifdef __cplusplus
}
#endif

#endif
