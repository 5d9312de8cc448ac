/*
 * A shared object that makes its own C library calls, as the plugin does
 * from its shared object. It is built with 64-bit file offsets and
 * fortified calls, so that those entry points are reached as well.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

__attribute__((visibility("default"))) int sim_client_open(const char* path) { return open(path, O_RDWR | O_NONBLOCK); }

__attribute__((visibility("default"))) int sim_client_ioctl(int fd, unsigned long request, void* arg)
{
    return ioctl(fd, request, arg);
}

__attribute__((visibility("default"))) int sim_client_is_char_device(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

__attribute__((visibility("default"))) int sim_client_wait(int fd, int timeout_ms)
{
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(fd + 1, &rd, nullptr, nullptr, &tv);
}

__attribute__((visibility("default"))) int sim_client_close(int fd) { return close(fd); }
}
