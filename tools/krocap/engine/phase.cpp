#include "phase.h"

#include <cstdio>

namespace krocap {

// Written beside and renamed over, so that a reader sees one whole word.
void PhaseFile::write(const char* phase) const
{
    if (path_.empty())
        return;
    const std::string partial = path_ + ".partial";
    FILE* file = std::fopen(partial.c_str(), "w");
    if (!file)
        return;
    const bool written = std::fprintf(file, "%s\n", phase) > 0;
    if (std::fclose(file) == 0 && written)
        std::rename(partial.c_str(), path_.c_str());
}

} // namespace krocap
