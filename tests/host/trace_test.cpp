/* Traces: formatting, capture from many threads, the stderr echo. */
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

using TraceTest = HostTest;

TEST_F(TraceTest, RecordCarriesEveryArgumentAndTheFormattedText)
{
    krohost::TraceCapture capture;
    int ctx = 0;
    // The 600-character argument makes the message long, so formatting that cuts it short would
    // fail the comparison of the whole text below.
    QRT_Trace(&ctx, 1, "krov5x6vcapsrc", 321, "v5x6vcapsrc_init_mmap", "open %s failed (%d) %s\n", "/dev/video0",
              -5, std::string(600, 'y').c_str());
    const std::vector<krohost::TraceRecord> records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    const krohost::TraceRecord& record = records[0];
    EXPECT_EQ(record.ctx, &ctx);
    EXPECT_EQ(record.level, 1);
    EXPECT_EQ(record.file, "krov5x6vcapsrc");
    EXPECT_EQ(record.line, 321);
    EXPECT_EQ(record.function, "v5x6vcapsrc_init_mmap");
    EXPECT_EQ(record.text, "open /dev/video0 failed (-5) " + std::string(600, 'y') + "\n");
}

// Six threads write into one capture at the same time. Each uses its own function name, and the
// loop index serves as both line number and item number, so single records can be picked out
// afterwards.
TEST_F(TraceTest, CapturesFromManyThreadsAndFindsByFunctionAndText)
{
    krohost::TraceCapture capture;
    constexpr int kThreads = 6;
    constexpr int kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::string function = "worker" + std::to_string(t);
            for (int i = 0; i < kEach; ++i)
                QRT_Trace(nullptr, 1, "f", i, function.c_str(), "item %d of %d\n", i, t);
        });
    // All writers must have finished before the totals are checked: 6 threads with 300 records
    // each give 1800.
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(capture.records().size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(capture.count("worker3"), static_cast<size_t>(kEach));
    // An empty function name matches every function, so the one "item 7 of" from each thread adds
    // up to 6. "item 17 of" does not contain that text.
    EXPECT_EQ(capture.count("", "item 7 of"), static_cast<size_t>(kThreads));
    EXPECT_EQ(capture.count("worker2", "item 299 of 2\n"), 1u);
    // Function and text must match in the same record: "of 3" was written, but by worker3.
    EXPECT_EQ(capture.count("worker2", "of 3"), 0u);
    // The space after 10 keeps "item 100" to "item 109" out, leaving one match.
    const std::vector<krohost::TraceRecord> found = capture.find("worker5", "item 10 ");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].line, 10);
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}

// Captures can overlap. While both live, each receives the record; once the inner one leaves its
// scope, tracing has to go on working for the outer one.
TEST_F(TraceTest, EveryLiveCaptureReceivesAndAGoneOneStops)
{
    krohost::TraceCapture outer;
    {
        krohost::TraceCapture inner;
        QRT_Trace(nullptr, 1, "f", 1, "both", "x");
        EXPECT_EQ(inner.count("both"), 1u);
    }
    QRT_Trace(nullptr, 1, "f", 2, "outer_only", "y");
    EXPECT_EQ(outer.count("both"), 1u);
    EXPECT_EQ(outer.count("outer_only"), 1u);
}

TEST_F(TraceTest, WaitForSeesARecordFromAnotherThread)
{
    krohost::TraceCapture capture;
    std::thread later([] {
        // The delay makes it likely that the main thread is already waiting when the record
        // arrives. The test passes in either order.
        QRT_ThreadSleep(20);
        QRT_Trace(nullptr, 1, "f", 1, "v5x6vcapsrc_read_frame", "no more free v4l2buf\n");
    });
    EXPECT_TRUE(capture.wait_for("v5x6vcapsrc_read_frame", "no more free", std::chrono::seconds(5)));
    later.join();
    // The last argument asks for two matches. Only one record exists and its thread has been
    // joined, so the wait runs out after 10 ms and returns false.
    EXPECT_FALSE(capture.wait_for("v5x6vcapsrc_read_frame", "no more free", std::chrono::milliseconds(10), 2));
}

TEST_F(TraceTest, EchoWritesFileLineFunctionAndText)
{
    krohost::set_trace_echo(true);
    testing::internal::CaptureStderr();
    QRT_Trace(nullptr, 1, "krov5x6vcapsrc", 12, "kro_v5x6vcapsrc_start", "started %s\n", "/dev/video0");
    // This text lacks a newline and the echo adds one, while the newline already in the previous
    // message is not doubled.
    QRT_Trace(nullptr, 1, "krov5x6vcapsrc", 13, "kro_v5x6vcapsrc_stop", "no newline");
    krohost::set_trace_echo_filter([](const krohost::TraceRecord& r) { return r.line != 14; });
    QRT_Trace(nullptr, 1, "krov5x6vcapsrc", 14, "filtered", "hidden\n");
    // Clearing the filter before the last trace shows that switching the echo off is enough to
    // silence it. It also resets both settings for whatever runs next.
    krohost::set_trace_echo_filter(nullptr);
    krohost::set_trace_echo(false);
    QRT_Trace(nullptr, 1, "krov5x6vcapsrc", 15, "silenced", "hidden\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "krov5x6vcapsrc:12 kro_v5x6vcapsrc_start: started /dev/video0\n"
              "krov5x6vcapsrc:13 kro_v5x6vcapsrc_stop: no newline\n");
}

// Echo and capture are independent: with the echo off, nothing reaches stderr, yet the record is
// still captured.
TEST_F(TraceTest, SilencedEchoStillFeedsCaptures)
{
    testing::internal::CaptureStderr();
    krohost::TraceCapture capture;
    QRT_Trace(nullptr, 1, "f", 1, "quiet", "text");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(capture.count("quiet", "text"), 1u);
}

} // namespace
