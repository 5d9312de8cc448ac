#include "phase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace krocap {

// Written beside and renamed over, so that a reader sees one whole word.
void PhaseFile::write(const char* phase) const
{
    if (path_.empty())
        return;
    const std::string partial = path_ + ".partial";
    // Our own file beside it, new or truncated, never a link or a node.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    struct stat st {};
    if (fd < 0)
        return;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    FILE* file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        return;
    }
    const bool written = std::fprintf(file, "%s\n", phase) > 0;
    if (std::fclose(file) != 0 || !written || std::rename(partial.c_str(), path_.c_str()) != 0)
        unlink(partial.c_str());
}

} // namespace krocap
