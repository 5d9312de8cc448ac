/*
 * A V4L2 capture driver whose every reply can be scripted: it behaves like
 * a well-mannered vb2 driver until a rule says otherwise, and then it fails a
 * request with any errno, interrupts it, grants other buffer counts, reports
 * other plane counts, lengths, indices, bytesused, flags or timestamps,
 * times out, or disappears. It serves one capture node and "/dev/ion" through
 * the C library hooks and keeps account of what the plugin holds: open
 * descriptors, mappings and the buffers queued to it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pool_check.h"

namespace hostile {

/* The points at which a rule can act. */
enum class Op : uint8_t {
    open,
    stat,
    querycap,
    s_input,
    cropcap,
    s_crop,
    s_parm,
    s_fmt,
    g_fmt,
    queryctrl,
    s_ctrl,
    reqbufs,
    querybuf,
    qbuf,
    dqbuf,
    dqbuf_meta,   /* flags, timestamp and payload of a dequeued buffer */
    streamon,
    streamoff,
    mmap,
    poll,
    read,
    ion_flush,
    unplug,       /* nth counts requests of any kind: the node disappears there */
    count_,
};
inline constexpr int kOpCount = static_cast<int>(Op::count_);

/* What a rule does when it fires. */
enum class Action : uint8_t {
    fail,         /* -1 with the errno that value picks */
    interrupt,    /* EINTR, then value % 8 more EINTRs on the following calls */
    override_a,   /* op-specific reply change, value as argument (see hostile_driver.cpp) */
    override_b,
};

/* Fires on the nth call of op (0-based), or on every call from the first when nth is 255. */
struct Rule {
    Op op = Op::open;
    uint8_t nth = 0;
    Action action = Action::fail;
    uint8_t value = 0;
};
inline constexpr uint8_t kEveryCall = 255;

/* The driver's manner when no rule acts. */
struct Personality {
    uint32_t capabilities = 0;      /* reported in QUERYCAP */
    int granted_delta = 0;          /* REQBUFS grants count + delta (at least 0) */
    int reported_planes = -1;       /* G_FMT num_planes; -1: the format's true count */
    uint8_t length_mode = 0;        /* plane lengths: 0 true, 1 half, 2 zero, 3 a page more, 4 tiny, 5 large */
};

/* What the driver last reported for a dequeue that went through. */
struct Dequeue {
    bool any = false;
    uint32_t index = 0;
    uint32_t flags = 0;
    bool empty = false;        /* bytesused 0 on every plane */
    bool multi_planar = false;
    int64_t timestamp_us = 0;
};

/* The path the driver serves, and the node number at its end. */
std::string device_path(int index);

class Driver {
public:
    /* Forgets every descriptor, buffer and mapping and starts over. The
     * caller has closed and unmapped what it held (or accepts the leak). */
    void reset(const Personality& personality, std::vector<Rule> rules, int device_index, bool ion_present);

    int node_descriptors() const;                        /* open on the capture node */
    int ion_descriptors() const;                         /* open on "/dev/ion" */
    std::vector<reliability::Range> live_mappings() const;
    size_t mapping_count() const;
    /* Calls that a driver would refuse or that leak: unmaps of the wrong length, ... */
    std::vector<std::string> problems() const;
    long faults_fired() const;
    long requests() const;
    Dequeue last_dequeue() const;
    /* While held, no frame is ready: every poll and select waits a little
     * (as a camera that stopped sending) and reports none. */
    void hold_frames(bool on);
    /* Every dequeue that gives a buffer returns `ms` later (0: at once), as a driver late with its frames. */
    void delay_dequeues(int ms);
};
Driver& driver();

/* Bytes the format needs per plane at width x height, as the driver computes them. */
std::vector<uint32_t> plane_sizes(uint32_t fourcc, uint32_t width, uint32_t height, bool multi_planar);

} // namespace hostile
