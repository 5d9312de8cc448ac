/*
 * A thread's body, or a callback a C library calls, that must not let an
 * exception out: one leaving a thread ends the whole process (and the
 * capture with it, no summary), one leaving through C is undefined.
 */
#pragma once

#include <exception>
#include <utility>

namespace krocap {

// Says on standard error what was thrown where (a write(2), no stream).
void report_escaped(const char* where, const char* what) noexcept;

// Runs `body`; an exception is reported and `fallback` given instead.
template <typename Body, typename Result>
Result guarded(const char* where, Body&& body, Result fallback) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        report_escaped(where, e.what());
    } catch (...) {
        report_escaped(where, "an unknown exception");
    }
    return fallback;
}

// The same for a body that gives nothing.
template <typename Body>
void guarded(const char* where, Body&& body) noexcept
{
    guarded(where, [&] { body(); return true; }, false);
}

} // namespace krocap
