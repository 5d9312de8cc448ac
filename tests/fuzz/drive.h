/*
 * One scripted run: the input configures the plugin and the driver's manner,
 * and its rules script single replies of the driver, failures of the host's
 * allocator and the ISP library, and what downstream does between frames.
 * The run drives init, setformat, start, creates and releases, stop (in up
 * to three cycles) and finalize, and checks the pool after every step, every
 * frame against what the driver replied to its dequeue, and the resources
 * after every stop. A rule may send setformat while streaming (the whole
 * configuration again, or keys of the stream changed) or stop the stream
 * from another thread while create waits; the header may end the run with
 * finalize while frames are out, race start with setformat of the device
 * and name a tuning file that reads shorter than its size.
 *
 * Input: a 16-byte header (Header below; missing bytes are 0, and an all-zero
 * header is a plain NV12 memory-mapped capture of 4 buffers), then rules of
 * 4 bytes each: op, nth, action, value. An op below hostile::kOpCount is a
 * driver rule (hostile_driver.h); the five after it are the run's own.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostile_driver.h"

namespace fuzzdrive {

enum Header : size_t {
    kIo,            /* % 4 picks mmap, userptr, read, an unknown method */
    kMplane,        /* % 5: the mplane property */
    kPixelformat,   /* picks from the formats table in drive.cpp */
    kBuffers,       /* 0: 4, else % 9 */
    kSize,          /* picks width x height */
    kRotate,        /* % 6 */
    kFlags,         /* kFlag* bits */
    kCapsRemoved,   /* low 4 bits: capture, mplane capture, streaming, read/write taken away; bits 4-5: node number */
    kGrantedDelta,  /* signed: REQBUFS grants that many more */
    kPlanes,        /* 0: true plane count in G_FMT, else value - 1 */
    kLengths,       /* hostile::Personality::length_mode */
    kSteps,         /* 0: 12, else % 48 + 1 */
    kBuffersize,    /* % 4: the true frame size, half, 0, double */
    kInput,         /* % 3 - 1: the input property */
    kFps,           /* fps_n; 0 gives 30 */
    kCycles,        /* % 3 + 1 start/stop cycles; / 3 % 3: how the last cycle ends (0 stop, 1 finalize
                       with frames out, 2 finalize while a stop waits on another thread); / 9 % 2:
                       another thread sends the device path while start runs; / 18 % 2: the tuning
                       file reads shorter than its size */
    kHeaderSize,
};

enum Flag : uint8_t {
    kFlagUseIsp = 1,
    kFlagOpdTune = 2,
    kFlagTuningBlob = 4,
    kFlagRegionBlob = 8,
    kFlagNotifyShift = 4,   /* two bits of notify_policy */
    kFlagNoIon = 64,
    kFlagManualExposure = 128,
};

/* Ops of the run's own rules, after the driver's. */
enum class RunOp : uint8_t {
    /* nth = step: fail releases the oldest frame held, interrupt the newest,
     * override_a calls setformat with new blobs while streaming, override_b
     * calls getformat and syncs the newest frame. */
    downstream = hostile::kOpCount,
    /* nth = calls that succeed first; fail: a QRT allocation fails,
     * interrupt: kro_buffer_new, override_a: kro_memory_new, override_b:
     * value % 4 + 1 QRT allocations in a row. */
    allocation,
    /* nth % call count picks the ISP call (isp_md_close and media_dev_exit
     * excepted); it fails with status -1 - value % 3 after value % 4 calls
     * that succeed; interrupt makes it fail always. */
    isp,
    /* nth = step: setformat while streaming. fail: the configuration of the
     * start sent again, whole; interrupt: one key of the stream changed
     * (value % 8 picks mplane, io, buffers, useisp, device, size,
     * pixelformat, buffersize; value / 8 the new value); override_a: every
     * one of them changed (value picks the values); override_b: the
     * configuration again with useisp and mplane from value. */
    reconfigure,
    /* nth = step: stop from another thread while create waits, for a free
     * buffer (fail: every buffer is out with downstream, which releases them
     * a few ms after stop began) or for a frame (interrupt: the camera holds
     * its frames and sends again when downstream gives its frames back).
     * value: stop begins value % 8 ms after create, downstream
     * gives its frames back 1 + value / 8 % 32 ms after. The cycle ends there. */
    stop_in_create,
};
inline constexpr int kRuleOps = hostile::kOpCount + 5;

/* A readable way to write an input. */
struct Script {
    std::array<uint8_t, kHeaderSize> header{};
    std::vector<std::array<uint8_t, 4>> rules;

    Script& set(Header at, uint8_t value)
    {
        header[at] = value;
        return *this;
    }
    Script& rule(uint8_t op, uint8_t nth, hostile::Action action, uint8_t value = 0)
    {
        rules.push_back({op, nth, static_cast<uint8_t>(action), value});
        return *this;
    }
    Script& rule(hostile::Op op, uint8_t nth, hostile::Action action, uint8_t value = 0)
    {
        return rule(static_cast<uint8_t>(op), nth, action, value);
    }
    Script& rule(RunOp op, uint8_t nth, hostile::Action action, uint8_t value = 0)
    {
        return rule(static_cast<uint8_t>(op), nth, action, value);
    }
    std::vector<uint8_t> bytes() const;
};

/* What one run saw, for reports. */
struct Outcome {
    std::string problems;      /* empty: every check held */
    int starts = 0;
    int started = 0;
    int frames = 0;
    int null_frames = 0;
    int out_at_finalize = 0;   /* frames downstream held when the run ended with finalize */
    long driver_faults = 0;
};

Outcome run(const uint8_t* data, size_t size);
inline Outcome run(const std::vector<uint8_t>& input) { return run(input.data(), input.size()); }

} // namespace fuzzdrive
