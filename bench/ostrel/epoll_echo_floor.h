#ifndef KIVO_BENCH_EPOLL_ECHO_FLOOR_H
#define KIVO_BENCH_EPOLL_ECHO_FLOOR_H
/* Echo round trips of `message` bytes between the two ends of a connected socket pair on one
 * thread with one epoll set (see the .c file). Returns the round trips done, -1 on set-up
 * failure. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

long epoll_echo_floor(int client, int server, size_t message, long rounds);

#ifdef __cplusplus
}
#endif

#endif
