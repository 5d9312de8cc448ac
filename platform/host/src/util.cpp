/* Sleeping, time differences and FourCC text. */
#include <chrono>
#include <thread>

#include "krohost/host.h"

extern "C" {

void QRT_ThreadSleep(int milliseconds)
{
    // Zero and negative values return at once.
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int64_t QRT_TimevalDiff(struct timeval* first, struct timeval* later, struct timeval* scratch)
{
    if (first == nullptr || later == nullptr)
        return 0;
    // Widened to 64 bits before multiplying, so long spans do not overflow a 32-bit time_t. The
    // result is negative when later precedes first.
    const int64_t microseconds = (static_cast<int64_t>(later->tv_sec) - first->tv_sec) * 1000000 +
                                 (static_cast<int64_t>(later->tv_usec) - first->tv_usec);
    if (scratch != nullptr) {
        // Normalised so that 0 <= tv_usec < 1000000, also for negative spans.
        int64_t seconds = microseconds / 1000000;
        int64_t rest = microseconds % 1000000;
        // For -250000 microseconds the division gives 0 and -250000; the correction makes that -1
        // second and 750000 microseconds.
        if (rest < 0) {
            rest += 1000000;
            seconds -= 1;
        }
        scratch->tv_sec = static_cast<time_t>(seconds);
        scratch->tv_usec = static_cast<suseconds_t>(rest);
    }
    return microseconds;
}

const char* QRT_FourCC_String(uint32_t fourcc, char* text)
{
    // Used when text is null: the next such call on the same thread overwrites it. A caller's own
    // buffer needs 5 bytes.
    thread_local char own[5];
    char* out = text ? text : own;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte comes first: 0x3231564E gives "NV12".
        const auto c = static_cast<unsigned char>((fourcc >> (8 * i)) & 0xff);
        out[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    out[4] = '\0';
    return out;
}

} // extern "C"
