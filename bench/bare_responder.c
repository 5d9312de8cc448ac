/*
 * The floor under the live view's cost per request: a bare HTTP responder
 * that answers every request on its connections with the same bytes (a
 * file read at start, headers and all). One thread, poll, recv and send,
 * nothing parsed but the blank line that ends a request. It prints its
 * port on standard output and runs until killed.
 *
 *   kro-bare-responder ANSWER_FILE
 */
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxPeers = 64 };

struct Peer {
    int fd;
    char tail[4];   /* the last bytes seen, for a blank line split across reads */
    size_t tail_size;
};

/* Requests that end in `data` (each a blank line), given the bytes before it. */
static int requests_in(struct Peer* peer, const char* data, size_t size)
{
    int ends = 0;
    for (size_t i = 0; i < size; ++i) {
        if (peer->tail_size == 4)
            memmove(peer->tail, peer->tail + 1, --peer->tail_size);
        peer->tail[peer->tail_size++] = data[i];
        if (peer->tail_size == 4 && memcmp(peer->tail, "\r\n\r\n", 4) == 0) {
            ++ends;
            peer->tail_size = 0;
        }
    }
    return ends;
}

static int send_all(int fd, const char* data, size_t size)
{
    while (size) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: kro-bare-responder ANSWER_FILE\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (!file) {
        perror(argv[1]);
        return 2;
    }
    static char answer[1 << 20];
    const size_t answer_size = fread(answer, 1, sizeof answer, file);
    fclose(file);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        perror("listen");
        return 2;
    }
    printf("%d\n", ntohs(address.sin_port));
    fflush(stdout);

    struct pollfd fds[kMaxPeers + 1];
    struct Peer peers[kMaxPeers];
    size_t count = 0;
    static char buffer[64 * 1024];
    for (;;) {
        fds[0] = (struct pollfd){.fd = listener, .events = POLLIN};
        for (size_t i = 0; i < count; ++i)
            fds[i + 1] = (struct pollfd){.fd = peers[i].fd, .events = POLLIN};
        if (poll(fds, count + 1, -1) < 0 && errno != EINTR)
            return 1;
        for (size_t i = count; i-- > 0;) {
            if (!fds[i + 1].revents)
                continue;
            const ssize_t n = recv(peers[i].fd, buffer, sizeof buffer, 0);
            int ends = n > 0 ? requests_in(&peers[i], buffer, (size_t)n) : 0;
            int failed = n <= 0;
            while (!failed && ends-- > 0)
                failed = send_all(peers[i].fd, answer, answer_size) != 0;
            if (failed) {
                close(peers[i].fd);
                peers[i] = peers[--count];
            }
        }
        if (fds[0].revents && count < kMaxPeers) {
            const int fd = accept(listener, NULL, NULL);
            if (fd >= 0)
                peers[count++] = (struct Peer){.fd = fd};
        }
    }
}
