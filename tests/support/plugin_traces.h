/* Checks of the plugin's traces. A message counts only when it is whole (its
 * text exactly the expected one, nothing before or after it), at level 1 and
 * under the plugin's file tag, from the named step. Link kro_test_support.
 *
 *   EXPECT_EQ(kro_test::traced(capture, "kro_v5x6vcapsrc_start", "Failed!!!\n"), 1u)
 *       << kro_test::trace_listing(capture);
 *
 * traced_matching() takes a shell-style pattern (fnmatch: '*' for any run of
 * characters, '?', '[...]') that must match the whole text, for a message
 * with a part no test can know (an errno left by an earlier call). traced_containing() counts by fragment; it serves checks
 * that no message of a kind appeared at all ("REINIT" never traced), not
 * checks of one message. */
#pragma once

#include <cstdint>
#include <cstdio>
#include <fnmatch.h>
#include <string>
#include <string_view>

#include "krohost/host.h"

namespace kro_test {

/* File tag of every trace the plugin makes. */
inline constexpr std::string_view kPluginFileTag = "krov5x6vcapsrc";

/* Whether `record` is one of the plugin's traces from `function` (empty: any step). */
inline bool is_plugin_trace(const krohost::TraceRecord& record, std::string_view function)
{
    return record.level == 1 && record.file == kPluginFileTag && (function.empty() || record.function == function);
}

/* The plugin's traces from `function` whose text is exactly `text`. */
inline size_t traced(const krohost::TraceCapture& traces, std::string_view function, std::string_view text)
{
    size_t n = 0;
    for (const krohost::TraceRecord& record : traces.records())
        n += is_plugin_trace(record, function) && record.text == text;
    return n;
}

/* The plugin's traces from `function` whose whole text matches the
 * shell-style `pattern`. */
inline size_t traced_matching(const krohost::TraceCapture& traces, std::string_view function,
                              const std::string& pattern)
{
    size_t n = 0;
    for (const krohost::TraceRecord& record : traces.records())
        n += is_plugin_trace(record, function) && fnmatch(pattern.c_str(), record.text.c_str(), 0) == 0;
    return n;
}

/* The plugin's traces from `function` (empty: any) whose text holds `fragment`. */
inline size_t traced_containing(const krohost::TraceCapture& traces, std::string_view function,
                                std::string_view fragment)
{
    size_t n = 0;
    for (const krohost::TraceRecord& record : traces.records())
        n += is_plugin_trace(record, function) && record.text.find(fragment) != std::string::npos;
    return n;
}

/* Every trace captured, "level file function: text" a line, for failure messages. */
inline std::string trace_listing(const krohost::TraceCapture& traces)
{
    std::string text;
    for (const krohost::TraceRecord& record : traces.records()) {
        text += std::to_string(record.level) + " " + record.file + " " + record.function + ": " + record.text;
        if (text.empty() || text.back() != '\n')
            text += '\n';
    }
    return text;
}

/* The "0x%x" text the plugin gives for an address (an instance record or a
 * statistics block): its low 32 bits in lower-case hexadecimal. */
inline std::string address_text(const void* address, const char* format = "%x")
{
    char text[32];
    snprintf(text, sizeof text, format, static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)));
    return text;
}

} // namespace kro_test
