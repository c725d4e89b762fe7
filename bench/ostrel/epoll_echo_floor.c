/* The floor of the I/O manager's echo benchmark: the same exchange on one thread with one epoll
 * set and no framework at all. Per round trip it makes the system calls the I/O manager needs at
 * best: the client sends, waits until the server end is readable, the server receives and sends
 * back, waits until the client end is readable, and the client receives (two sends, two receives,
 * two waits). Both descriptors are made non-blocking and watched edge-triggered, as the
 * completion port does. */
#include "bench/ostrel/epoll_echo_floor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { RECEIVE_BUFFER = 4096 };

static int wait_readable(int epfd, int fd)
{
    struct epoll_event events[8];
    for (;;) {
        int n = epoll_wait(epfd, events, 8, -1);
        if (n < 0 && errno != EINTR)
            return -1;
        for (int i = 0; i < n; ++i)
            if (events[i].data.fd == fd && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                return 0;
    }
}

static int send_all(int fd, const char *buffer, size_t length)
{
    while (length) {
        ssize_t n = send(fd, buffer, length, MSG_NOSIGNAL);
        if (n <= 0)
            return -1; /* a 64-byte message always fits a loopback socket's send buffer */
        buffer += n;
        length -= (size_t)n;
    }
    return 0;
}

/* Waits for readiness first, then receives: an edge-triggered set reports data that came. */
static int receive(int epfd, int fd, char *buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        if (wait_readable(epfd, fd) != 0)
            return -1;
        ssize_t n = recv(fd, buffer + got, RECEIVE_BUFFER - got, 0);
        if (n > 0)
            got += (size_t)n;
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return -1;
    }
    return 0;
}

long epoll_echo_floor(int client, int server, size_t message, long rounds)
{
    char out[RECEIVE_BUFFER], in[RECEIVE_BUFFER], echo[RECEIVE_BUFFER];
    long done = 0;
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0 || message == 0 || message > RECEIVE_BUFFER)
        return -1;
    for (int i = 0; i < 2; ++i) {
        int fd = i ? server : client;
        struct epoll_event ev;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(epfd);
            return -1;
        }
    }
    for (size_t i = 0; i < message; ++i)
        out[i] = 'e';
    for (; done < rounds; ++done) {
        if (send_all(client, out, message) || receive(epfd, server, echo, message) ||
            send_all(server, echo, message) || receive(epfd, client, in, message))
            break;
    }
    close(epfd);
    return done;
}
