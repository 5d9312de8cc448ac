#include "request_trace.h"

#include "probe.h"

#include <linux/videodev2.h>
#include <time.h>

#include <cinttypes>
#include <cstring>

#include <pixfmt/pixfmt.h>

#include "start_watch.h"   // errno_name

#ifdef KROCAP_WITH_SIMULATOR
#include <v4l2sim/observer.h>
#endif

namespace krocap {
namespace {

long long now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string text_of(const uint8_t* bytes, size_t size)
{
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
}

std::string n(uint64_t value)
{
    return std::to_string(value);
}

bool multi_planar(uint32_t type)
{
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
}

std::string format_fields(const void* arg)
{
    const auto* f = static_cast<const v4l2_format*>(arg);
    std::string s = "type=" + n(f->type);
    if (multi_planar(f->type)) {
        const v4l2_pix_format_mplane& p = f->fmt.pix_mp;
        s += " " + n(p.width) + "x" + n(p.height) + " " + pixfmt::fourcc_text(p.pixelformat) + " planes=" +
             n(p.num_planes);
        for (unsigned i = 0; i < p.num_planes && i < VIDEO_MAX_PLANES; ++i)
            s += " [" + n(p.plane_fmt[i].bytesperline) + "," + n(p.plane_fmt[i].sizeimage) + "]";
    } else if (f->type == V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        const v4l2_pix_format& p = f->fmt.pix;
        s += " " + n(p.width) + "x" + n(p.height) + " " + pixfmt::fourcc_text(p.pixelformat) +
             " bytesperline=" + n(p.bytesperline) + " sizeimage=" + n(p.sizeimage);
    }
    return s;
}

std::string buffer_fields(const void* arg)
{
    const auto* b = static_cast<const v4l2_buffer*>(arg);
    std::string s = "type=" + n(b->type) + " memory=" + n(b->memory) + " index=" + n(b->index);
    if (multi_planar(b->type) && b->m.planes) {
        s += " bytesused=";
        for (unsigned i = 0; i < b->length && i < VIDEO_MAX_PLANES; ++i)
            s += (i ? "," : "") + n(b->m.planes[i].bytesused);
    } else {
        s += " bytesused=" + n(b->bytesused) + " length=" + n(b->length);
    }
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%x", b->flags);
    return s + " sequence=" + n(b->sequence) + " flags=" + flags;
}

struct RequestName {
    unsigned long request;
    const char* name;
    std::string (*fields)(const void* arg);
};

const RequestName kRequests[] = {
    {VIDIOC_QUERYCAP, "VIDIOC_QUERYCAP",
     [](const void* a) {
         const auto* c = static_cast<const v4l2_capability*>(a);
         char caps[16];
         std::snprintf(caps, sizeof caps, "0x%08x", c->device_caps);
         return "driver=" + text_of(c->driver, sizeof c->driver) + " card=\"" + text_of(c->card, sizeof c->card) +
                "\" device_caps=" + caps;
     }},
    {VIDIOC_ENUM_FMT, "VIDIOC_ENUM_FMT",
     [](const void* a) {
         const auto* f = static_cast<const v4l2_fmtdesc*>(a);
         return "type=" + n(f->type) + " index=" + n(f->index) + " " + pixfmt::fourcc_text(f->pixelformat);
     }},
    {VIDIOC_G_FMT, "VIDIOC_G_FMT", format_fields},
    {VIDIOC_S_FMT, "VIDIOC_S_FMT", format_fields},
    {VIDIOC_TRY_FMT, "VIDIOC_TRY_FMT", format_fields},
    {VIDIOC_REQBUFS, "VIDIOC_REQBUFS",
     [](const void* a) {
         const auto* r = static_cast<const v4l2_requestbuffers*>(a);
         return "type=" + n(r->type) + " memory=" + n(r->memory) + " count=" + n(r->count);
     }},
    {VIDIOC_QUERYBUF, "VIDIOC_QUERYBUF", buffer_fields},
    {VIDIOC_QBUF, "VIDIOC_QBUF", buffer_fields},
    {VIDIOC_DQBUF, "VIDIOC_DQBUF", buffer_fields},
    {VIDIOC_STREAMON, "VIDIOC_STREAMON", [](const void* a) { return "type=" + n(*static_cast<const int*>(a)); }},
    {VIDIOC_STREAMOFF, "VIDIOC_STREAMOFF", [](const void* a) { return "type=" + n(*static_cast<const int*>(a)); }},
    {VIDIOC_G_PARM, "VIDIOC_G_PARM", nullptr},
    {VIDIOC_S_PARM, "VIDIOC_S_PARM", nullptr},
    {VIDIOC_ENUMINPUT, "VIDIOC_ENUMINPUT",
     [](const void* a) {
         const auto* i = static_cast<const v4l2_input*>(a);
         return "index=" + n(i->index) + " name=\"" + text_of(i->name, sizeof i->name) + "\" status=" + n(i->status);
     }},
    {VIDIOC_G_INPUT, "VIDIOC_G_INPUT", [](const void* a) { return "index=" + n(*static_cast<const uint32_t*>(a)); }},
    {VIDIOC_S_INPUT, "VIDIOC_S_INPUT", [](const void* a) { return "index=" + n(*static_cast<const uint32_t*>(a)); }},
    {VIDIOC_QUERYCTRL, "VIDIOC_QUERYCTRL",
     [](const void* a) {
         const auto* c = static_cast<const v4l2_queryctrl*>(a);
         return "id=" + n(c->id) + " name=\"" + text_of(c->name, sizeof c->name) + "\"";
     }},
    {VIDIOC_G_CTRL, "VIDIOC_G_CTRL",
     [](const void* a) {
         const auto* c = static_cast<const v4l2_control*>(a);
         return "id=" + n(c->id) + " value=" + std::to_string(c->value);
     }},
    {VIDIOC_S_CTRL, "VIDIOC_S_CTRL",
     [](const void* a) {
         const auto* c = static_cast<const v4l2_control*>(a);
         return "id=" + n(c->id) + " value=" + std::to_string(c->value);
     }},
    {VIDIOC_CROPCAP, "VIDIOC_CROPCAP", nullptr},
    {VIDIOC_G_CROP, "VIDIOC_G_CROP", nullptr},
    {VIDIOC_S_CROP, "VIDIOC_S_CROP", nullptr},
    {VIDIOC_G_SELECTION, "VIDIOC_G_SELECTION", nullptr},
    {VIDIOC_S_SELECTION, "VIDIOC_S_SELECTION", nullptr},
    {VIDIOC_ENUM_FRAMESIZES, "VIDIOC_ENUM_FRAMESIZES", nullptr},
    {VIDIOC_ENUM_FRAMEINTERVALS, "VIDIOC_ENUM_FRAMEINTERVALS", nullptr},
    {VIDIOC_G_EXT_CTRLS, "VIDIOC_G_EXT_CTRLS", nullptr},
    {VIDIOC_S_EXT_CTRLS, "VIDIOC_S_EXT_CTRLS", nullptr},
    {VIDIOC_QUERYMENU, "VIDIOC_QUERYMENU", nullptr},
    {VIDIOC_G_PRIORITY, "VIDIOC_G_PRIORITY", nullptr},
    {VIDIOC_S_PRIORITY, "VIDIOC_S_PRIORITY", nullptr},
};

// S_PARM and G_PARM: the frame interval, as seconds per frame.
std::string parm_fields(const void* a)
{
    const auto* p = static_cast<const v4l2_streamparm*>(a);
    const v4l2_fract& t = p->parm.capture.timeperframe;
    return "type=" + n(p->type) + " timeperframe=" + n(t.numerator) + "/" + n(t.denominator);
}

#ifdef KROCAP_WITH_SIMULATOR
void forward(const v4l2sim::ObservedRequest& call, void* context)
{
    static_cast<RequestTrace*>(context)->observed(call.fd, call.request, call.arg, call.result, call.error,
                                                  call.caller);
}
#endif

} // namespace

std::string request_line(unsigned long request, const void* arg, int result, int error)
{
    std::string line;
    const RequestName* known = nullptr;
    for (const RequestName& r : kRequests)
        if (r.request == request)
            known = &r;
    if (known) {
        line = known->name;
        // A failed request's reply may be the untouched request: its
        // fields are still what was asked.
        std::string fields = request == VIDIOC_S_PARM || request == VIDIOC_G_PARM ? parm_fields(arg)
                             : known->fields                                      ? known->fields(arg)
                                                                                  : std::string();
        if (!fields.empty())
            line += " " + fields;
    } else {
        char name[40];
        std::snprintf(name, sizeof name, "ioctl 0x%08lx (nr %lu)", request, static_cast<unsigned long>(_IOC_NR(request)));
        line = name;
    }
    line += " -> " + std::to_string(result);
    if (result < 0) {
        const std::string name = errno_name(error);
        line += " " + (name.empty() ? "errno " + std::to_string(error) : name) + " (" + std::strerror(error) + ")";
    }
    return line;
}

std::string RequestTrace::open(const std::string& path)
{
#ifndef KROCAP_WITH_SIMULATOR
    return "--trace-requests: this krocap was built without the interposer that sees the requests";
#else
    file_ = std::fopen(path.c_str(), "w");
    if (!file_)
        return "--trace-requests " + path + ": " + std::strerror(errno);
    return {};
#endif
}

RequestTrace::~RequestTrace()
{
    stop();
    if (file_)
        std::fclose(file_);
}

void RequestTrace::start()
{
#ifdef KROCAP_WITH_SIMULATOR
    if (!file_)
        return;
    start_ns_ = now_ns();
    started_ = true;
    v4l2sim::observe_requests(forward, this);
#endif
}

void RequestTrace::stop()
{
#ifdef KROCAP_WITH_SIMULATOR
    if (started_)
        v4l2sim::observe_requests(nullptr, nullptr);
    started_ = false;
#endif
}

void RequestTrace::observed(int fd, unsigned long request, void* arg, int result, int error, const void*)
{
    // Only V4L2 requests: the ION device's and the terminal's are not the node's.
    if (_IOC_TYPE(request) != 'V')
        return;
    const long long at = now_ns() - start_ns_;
    std::lock_guard lock(mutex_);
    if (!file_ || in_own_request())
        return;
    const std::string line = request_line(request, arg, result, error);
    std::fprintf(file_, "%lld.%06lld fd=%d %s\n", at / 1000000000, at % 1000000000 / 1000, fd, line.c_str());
    std::fflush(file_);
}

} // namespace krocap
