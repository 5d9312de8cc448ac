/*
 * The request table: how each request is logged, whether it yields to a
 * descriptor of higher priority, and which handler answers it.
 */
#include "node/node.h"

#include <cerrno>

namespace v4l2sim {

using namespace detail;

namespace {

/* ---- logging of arguments ---- */

void describe_format(LogEntry& e, const v4l2_format& f)
{
    e.type = f.type;
    e.pixelformat = f.fmt.pix.pixelformat;
    e.width = f.fmt.pix.width;
    e.height = f.fmt.pix.height;
    e.num_planes = f.fmt.pix_mp.num_planes;   /* the byte is read for either view, as clients do */
    e.sizeimage = is_mplane(f.type) ? f.fmt.pix_mp.plane_fmt[0].sizeimage : f.fmt.pix.sizeimage;
}

void describe_buffer(LogEntry& e, const v4l2_buffer& b)
{
    e.type = b.type;
    e.index = b.index;
    e.memory = b.memory;
    e.length = b.length;
    e.flags = b.flags;
    e.sequence = b.sequence;
    if (is_mplane(b.type)) {
        if (b.m.planes && b.length > 0 && b.length <= VIDEO_MAX_PLANES) {
            e.bytesused = b.m.planes[0].bytesused;
            if (b.memory == V4L2_MEMORY_USERPTR) e.address = b.m.planes[0].m.userptr;
            if (b.memory == V4L2_MEMORY_MMAP) e.offset = b.m.planes[0].m.mem_offset;
        }
    } else {
        e.bytesused = b.bytesused;
        if (b.memory == V4L2_MEMORY_USERPTR) e.address = b.m.userptr;
        if (b.memory == V4L2_MEMORY_MMAP) e.offset = b.m.offset;
    }
}

void describe(LogEntry& e, unsigned long request, const void* arg)
{
    if (!arg) return;
    switch (request) {
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT:
        describe_format(e, *static_cast<const v4l2_format*>(arg));
        break;
    case VIDIOC_ENUM_FMT: {
        auto& f = *static_cast<const v4l2_fmtdesc*>(arg);
        e.type = f.type;
        e.index = f.index;
        e.pixelformat = f.pixelformat;
        break;
    }
    case VIDIOC_REQBUFS: {
        auto& r = *static_cast<const v4l2_requestbuffers*>(arg);
        e.type = r.type;
        e.memory = r.memory;
        e.count = r.count;
        break;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF:
        describe_buffer(e, *static_cast<const v4l2_buffer*>(arg));
        break;
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
        e.type = static_cast<uint32_t>(*static_cast<const int*>(arg));
        break;
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto& p = *static_cast<const v4l2_streamparm*>(arg);
        e.type = p.type;
        e.capturemode = p.parm.capture.capturemode;
        e.numerator = p.parm.capture.timeperframe.numerator;
        e.denominator = p.parm.capture.timeperframe.denominator;
        e.reserved1 = p.parm.capture.reserved[1];
        break;
    }
    case VIDIOC_G_INPUT:
    case VIDIOC_S_INPUT:
        e.index = static_cast<uint32_t>(*static_cast<const int*>(arg));
        break;
    case VIDIOC_ENUMINPUT:
        e.index = static_cast<const v4l2_input*>(arg)->index;
        break;
    case VIDIOC_CROPCAP: {
        auto& c = *static_cast<const v4l2_cropcap*>(arg);
        e.type = c.type;
        e.rect = c.defrect;
        break;
    }
    case VIDIOC_G_CROP:
    case VIDIOC_S_CROP: {
        auto& c = *static_cast<const v4l2_crop*>(arg);
        e.type = c.type;
        e.rect = c.c;
        break;
    }
    case VIDIOC_G_SELECTION:
    case VIDIOC_S_SELECTION: {
        auto& s = *static_cast<const v4l2_selection*>(arg);
        e.type = s.type;
        e.index = s.target;
        e.rect = s.r;
        break;
    }
    case VIDIOC_QUERYCTRL: {
        auto& q = *static_cast<const v4l2_queryctrl*>(arg);
        e.id = q.id;
        e.flags = q.flags;
        e.value = q.default_value;
        break;
    }
    case VIDIOC_QUERY_EXT_CTRL: {
        auto& q = *static_cast<const v4l2_query_ext_ctrl*>(arg);
        e.id = q.id;
        e.flags = q.flags;
        break;
    }
    case VIDIOC_QUERYMENU: {
        auto& m = *static_cast<const v4l2_querymenu*>(arg);
        e.id = m.id;
        e.index = m.index;
        break;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
        auto& c = *static_cast<const v4l2_control*>(arg);
        e.id = c.id;
        e.value = c.value;
        break;
    }
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS: {
        auto& c = *static_cast<const v4l2_ext_controls*>(arg);
        e.count = c.count;
        if (c.count && c.controls) {
            e.id = c.controls[0].id;
            e.value = c.controls[0].value;
        }
        break;
    }
    case VIDIOC_QUERY_DV_TIMINGS:
    case VIDIOC_G_DV_TIMINGS:
    case VIDIOC_S_DV_TIMINGS: {
        auto& t = static_cast<const v4l2_dv_timings*>(arg)->bt;
        e.width = t.width;
        e.height = t.height;
        break;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto& f = *static_cast<const v4l2_frmsizeenum*>(arg);
        e.index = f.index;
        e.pixelformat = f.pixel_format;
        break;
    }
    default:
        break;
    }
}

/* How the node answers one request. */
struct Request {
    unsigned long request;
    Result (*answer)(Device::Impl& d, OpenFile& file, void* arg, std::unique_lock<std::mutex>& lock, LogEntry& entry);
    bool logs_reply;       /* the reply, rather than what was sent, is worth recording */
    bool needs_priority;   /* changes the node, so yields to a descriptor of higher priority */
};

template <typename T>
T& as(void* arg)
{
    return *static_cast<T*>(arg);
}

using Lock = std::unique_lock<std::mutex>;

/* Every request the node answers; a known request missing here gives ENOTTY. */
const Request requests[] = {
    {VIDIOC_QUERYCAP,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_querycap(as<v4l2_capability>(a)); },
     false, false},
    {VIDIOC_ENUM_FMT,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_enum_fmt(as<v4l2_fmtdesc>(a)); },
     true, false},
    {VIDIOC_G_FMT,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_g_fmt(as<v4l2_format>(a)); },
     true, false},
    {VIDIOC_S_FMT,
     [](Device::Impl& d, OpenFile& f, void* a, Lock&, LogEntry&) { return d.do_s_fmt(f, as<v4l2_format>(a)); },
     false, true},
    {VIDIOC_TRY_FMT,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_try_fmt(as<v4l2_format>(a)); },
     false, false},
    {VIDIOC_REQBUFS,
     [](Device::Impl& d, OpenFile& f, void* a, Lock& lock, LogEntry& entry) {
         auto& r = as<v4l2_requestbuffers>(a);
         Result res = d.do_reqbufs(f, r, lock);
         if (res.rc == 0) entry.granted = r.count;
         return res;
     },
     false, true},
    {VIDIOC_QUERYBUF,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_querybuf(as<v4l2_buffer>(a)); },
     true, false},
    {VIDIOC_QBUF,
     [](Device::Impl& d, OpenFile& f, void* a, Lock&, LogEntry&) { return d.do_qbuf(f, as<v4l2_buffer>(a)); },
     false, false},
    {VIDIOC_DQBUF,
     [](Device::Impl& d, OpenFile& f, void* a, Lock& lock, LogEntry&) { return d.do_dqbuf(f, as<v4l2_buffer>(a), lock); },
     true, false},
    {VIDIOC_STREAMON,
     [](Device::Impl& d, OpenFile& f, void* a, Lock&, LogEntry&) { return d.do_streamon(f, as<int>(a)); },
     false, true},
    {VIDIOC_STREAMOFF,
     [](Device::Impl& d, OpenFile& f, void* a, Lock& lock, LogEntry&) { return d.do_streamoff(f, as<int>(a), lock); },
     false, true},
    {VIDIOC_G_PARM,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_g_parm(as<v4l2_streamparm>(a)); },
     true, false},
    {VIDIOC_S_PARM,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_s_parm(as<v4l2_streamparm>(a)); },
     false, true},
    {VIDIOC_ENUMINPUT,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_enuminput(as<v4l2_input>(a)); },
     false, false},
    {VIDIOC_G_INPUT,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_g_input(as<int>(a)); },
     true, false},
    {VIDIOC_S_INPUT,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_s_input(as<int>(a)); },
     false, true},
    {VIDIOC_DV_TIMINGS_CAP,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_dv_timings_cap(as<v4l2_dv_timings_cap>(a)); },
     false, false},
    {VIDIOC_ENUM_DV_TIMINGS,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_enum_dv_timings(as<v4l2_enum_dv_timings>(a)); },
     false, false},
    {VIDIOC_QUERY_DV_TIMINGS,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_query_dv_timings(as<v4l2_dv_timings>(a)); },
     true, false},
    {VIDIOC_G_DV_TIMINGS,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_g_dv_timings(as<v4l2_dv_timings>(a)); },
     true, false},
    {VIDIOC_S_DV_TIMINGS,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_s_dv_timings(as<v4l2_dv_timings>(a)); },
     false, true},
    {VIDIOC_CROPCAP,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_cropcap(as<v4l2_cropcap>(a)); },
     true, false},
    {VIDIOC_G_CROP,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_g_crop(as<v4l2_crop>(a)); },
     true, false},
    {VIDIOC_S_CROP,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_s_crop(as<v4l2_crop>(a)); },
     false, true},
    {VIDIOC_G_SELECTION,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_g_selection(as<v4l2_selection>(a)); },
     true, false},
    {VIDIOC_S_SELECTION,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_s_selection(as<v4l2_selection>(a)); },
     false, true},
    {VIDIOC_QUERYCTRL,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_queryctrl(as<v4l2_queryctrl>(a)); },
     true, false},
    {VIDIOC_QUERY_EXT_CTRL,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_query_ext_ctrl(as<v4l2_query_ext_ctrl>(a)); },
     true, false},
    {VIDIOC_QUERYMENU,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_querymenu(as<v4l2_querymenu>(a)); },
     false, false},
    {VIDIOC_G_CTRL,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_g_ctrl(as<v4l2_control>(a)); },
     true, false},
    {VIDIOC_S_CTRL,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_s_ctrl(as<v4l2_control>(a)); },
     false, true},
    {VIDIOC_G_EXT_CTRLS,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_ext_ctrls(as<v4l2_ext_controls>(a), VIDIOC_G_EXT_CTRLS); },
     true, false},
    {VIDIOC_S_EXT_CTRLS,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_ext_ctrls(as<v4l2_ext_controls>(a), VIDIOC_S_EXT_CTRLS); },
     false, true},
    {VIDIOC_TRY_EXT_CTRLS,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_ext_ctrls(as<v4l2_ext_controls>(a), VIDIOC_TRY_EXT_CTRLS); },
     false, false},
    {VIDIOC_ENUM_FRAMESIZES,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_enum_framesizes(as<v4l2_frmsizeenum>(a)); },
     false, false},
    {VIDIOC_ENUM_FRAMEINTERVALS,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) { return d.do_enum_frameintervals(as<v4l2_frmivalenum>(a)); },
     false, false},
    {VIDIOC_G_PRIORITY,
     [](Device::Impl& d, OpenFile&, void* a, Lock&, LogEntry&) {
         as<uint32_t>(a) = d.highest_priority();
         return Result::ok();
     },
     false, false},
    {VIDIOC_S_PRIORITY,
     [](Device::Impl&, OpenFile& f, void* a, Lock&, LogEntry&) {
         const uint32_t p = as<uint32_t>(a);
         if (p < V4L2_PRIORITY_BACKGROUND || p > V4L2_PRIORITY_RECORD) return Result::fail(EINVAL);
         f.priority = p;
         return Result::ok();
     },
     false, true},
    {VIDIOC_LOG_STATUS, [](Device::Impl&, OpenFile&, void*, Lock&, LogEntry&) { return Result::ok(); }, false, false},
};

const Request* find_request(unsigned long request)
{
    for (const Request& r : requests)
        if (r.request == request) return &r;
    return nullptr;
}

/* Requests that carry no argument, or an argument the simulator never reads. */
bool takes_no_argument(unsigned long request) { return request == VIDIOC_LOG_STATUS; }

bool is_known(unsigned long request) { return request_name(request).rfind("VIDIOC_", 0) == 0; }

}  // namespace

Result Device::Impl::ioctl(OpenFile& file, unsigned long request, void* arg, LogEntry& entry)
{
    std::unique_lock lock(mu);
    entry.request = request_name(request);
    if (gone) return Result::fail(ENODEV);
    describe(entry, request, arg);
    if (int e = faults.take(entry.request)) return {-1, e, true};
    if (!is_known(request)) return Result::fail(ENOTTY);
    if (!arg && !takes_no_argument(request)) return Result::fail(EFAULT);
    const Request* r = find_request(request);
    if (!r) return Result::fail(ENOTTY);
    if (r->needs_priority && highest_priority() > file.priority) return Result::fail(EBUSY);
    Result res = r->answer(*this, file, arg, lock, entry);
    if (res.rc == 0 && r->logs_reply) describe(entry, request, arg);
    return res;
}

}  // namespace v4l2sim
