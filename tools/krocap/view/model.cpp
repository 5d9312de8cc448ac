#include "model.h"

#include <libyuv/convert.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <pthread.h>
#include <unistd.h>

#include "krohost/host.h"


namespace krocap {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kJpegQuality = 80;

// The marker of the slot that tells the encoder to stop.
KroBuffer* stop_marker()
{
    static KroBuffer marker{};
    return &marker;
}

struct TurboHandle {
    explicit TurboHandle(bool compress) : handle(compress ? tjInitCompress() : tjInitDecompress()) {}
    ~TurboHandle()
    {
        if (handle)
            tjDestroy(handle);
    }
    TurboHandle(const TurboHandle&) = delete;
    TurboHandle& operator=(const TurboHandle&) = delete;
    tjhandle handle;
};

std::optional<std::string> take_jpeg(unsigned char* out, unsigned long size, int result)
{
    std::optional<std::string> jpeg;
    if (result == 0 && out)
        jpeg.emplace(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    return jpeg;
}

std::optional<std::string> encode_jpeg(const Image& image, tjhandle tj)
{
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (!tj)
        return std::nullopt;
    // Compressed first: the order in which a call's arguments are evaluated
    // is the compiler's, so `out` and `size` are read only after the call.
    const int result = tjCompress2(tj, image.argb.data(), static_cast<int>(image.width), 0,
                                   static_cast<int>(image.height), TJPF_BGRA, &out, &size, TJSAMP_420, kJpegQuality,
                                   TJFLAG_FASTDCT);
    return take_jpeg(out, size, result);
}

// Limited-range Y'CbCr samples to full range, by table.
struct Stretch {
    uint8_t luma[256];
    uint8_t chroma[256];
    Stretch()
    {
        for (int i = 0; i < 256; ++i) {
            luma[i] = static_cast<uint8_t>(std::clamp((i - 16) * 255 / 219, 0, 255));
            chroma[i] = static_cast<uint8_t>(std::clamp(128 + (i - 128) * 255 / 224, 0, 255));
        }
    }
};

// The 4:2:0 planes the encoder takes, in the encoder's own memory.
struct I420 {
    uint32_t w = 0, h = 0, cw = 0, ch = 0;
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
};

I420 i420_planes(uint32_t w, uint32_t h, std::vector<uint8_t>& memory)
{
    I420 p{w, h, (w + 1) / 2, (h + 1) / 2};
    memory.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(p.cw) * p.ch);
    p.y = memory.data();
    p.u = p.y + static_cast<size_t>(w) * h;
    p.v = p.u + static_cast<size_t>(p.cw) * p.ch;
    return p;
}

// Straight from the 4:2:0 planes: no colour conversion of every pixel to
// RGB and back, which is most of the work otherwise.
std::optional<std::string> compress_i420(const I420& p, std::vector<uint8_t>& memory, tjhandle tj)
{
    // The camera's Y'CbCr is limited range (luma 16-235), a JPEG file's full
    // range: stretched, black stays black and white white in a viewer.
    static const Stretch stretch;
    for (uint8_t* at = p.y; at < p.u; ++at)
        *at = stretch.luma[*at];
    for (uint8_t* at = p.u; at < memory.data() + memory.size(); ++at)
        *at = stretch.chroma[*at];
    if (!tj)
        return std::nullopt;
    const unsigned char* planes[3] = {p.y, p.u, p.v};
    const int strides[3] = {static_cast<int>(p.w), static_cast<int>(p.cw), static_cast<int>(p.cw)};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int result = tjCompressFromYUVPlanes(tj, planes, static_cast<int>(p.w), strides, static_cast<int>(p.h),
                                               TJSAMP_420, &out, &size, kJpegQuality, TJFLAG_FASTDCT);
    return take_jpeg(out, size, result);
}

std::optional<std::string> encode_yuyv(const DeviceFormat& f, std::span<const PlaneView> planes, tjhandle tj,
                                       std::vector<uint8_t>& memory)
{
    const uint32_t w = f.width, h = f.height;
    const uint32_t stride = f.bytesperline[0] ? f.bytesperline[0] : w * 2;
    const PlaneView& plane = planes[0];
    if (w < 2 || h < 2 || !plane.data || plane.size < uint64_t{stride} * h || stride < w * 2)
        return std::nullopt;
    const I420 p = i420_planes(w, h, memory);
    libyuv::YUY2ToI420(plane.data, static_cast<int>(stride), p.y, static_cast<int>(w), p.u, static_cast<int>(p.cw),
                       p.v, static_cast<int>(p.cw), static_cast<int>(w), static_cast<int>(h));
    return compress_i420(p, memory, tj);
}

// NV12 and NV21: the luma plane, then the interleaved chroma one (in a
// plane of its own on a multi-planar node, else after the luma rows).
std::optional<std::string> encode_nv12(const DeviceFormat& f, std::span<const PlaneView> planes, tjhandle tj,
                                       std::vector<uint8_t>& memory, bool vu)
{
    const uint32_t w = f.width, h = f.height;
    const uint32_t stride = f.bytesperline[0] ? f.bytesperline[0] : w;
    const uint32_t ch = (h + 1) / 2;
    const uint32_t chroma_stride = planes.size() > 1 && f.bytesperline[1] ? f.bytesperline[1] : stride;
    const uint64_t luma_size = uint64_t{stride} * h, chroma_size = uint64_t{chroma_stride} * ch;
    const PlaneView& plane = planes[0];
    if (w < 2 || h < 2 || !plane.data || stride < w || chroma_stride < (w + 1) / 2 * 2)
        return std::nullopt;
    const uint8_t* chroma = nullptr;
    if (planes.size() > 1 && planes[1].data && planes[1].size >= chroma_size)
        chroma = planes[1].data;
    else if (plane.size >= luma_size + chroma_size)
        chroma = plane.data + luma_size;
    if (!chroma || plane.size < luma_size)
        return std::nullopt;
    const I420 p = i420_planes(w, h, memory);
    // NV21 is NV12 with the chroma planes named the other way round.
    libyuv::NV12ToI420(plane.data, static_cast<int>(stride), chroma, static_cast<int>(chroma_stride), p.y,
                       static_cast<int>(w), vu ? p.v : p.u, static_cast<int>(p.cw), vu ? p.u : p.v,
                       static_cast<int>(p.cw), static_cast<int>(w), static_cast<int>(h));
    return compress_i420(p, memory, tj);
}

std::optional<Image> decode_jpeg(const std::string& jpeg)
{
    TurboHandle tj(false);
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (!tj.handle || tjDecompressHeader3(tj.handle, data, jpeg.size(), &width, &height, &subsampling, &colourspace) != 0 ||
        width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return std::nullopt;
    Image image{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
    if (tjDecompress2(tj.handle, data, jpeg.size(), image.argb.data(), width, 0, height, TJPF_BGRA, 0) != 0)
        return std::nullopt;
    return image;
}

} // namespace

// ---- address ---------------------------------------------------------------------

std::optional<ServeAddress> parse_serve_address(const std::string& text)
{
    ServeAddress address;
    const size_t colon = text.rfind(':');
    std::string port = text;
    if (colon != std::string::npos) {
        address.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // "[::1]:8080"
        if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']')
            address.host = address.host.substr(1, address.host.size() - 2);
        if (address.host.empty())
            return std::nullopt;
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(port);
    if (value > 65535)
        return std::nullopt;
    address.port = static_cast<uint16_t>(value);
    return address;
}

// ---- the last records ------------------------------------------------------------

void FrameRing::add(const FrameRecord& record)
{
    std::lock_guard lock(mutex_);
    ring_[added_ % kCapacity] = record;
    ++added_;
}

std::vector<FrameRecord> FrameRing::snapshot() const
{
    std::vector<FrameRecord> records;
    {
        std::lock_guard lock(mutex_);
        const uint64_t count = std::min<uint64_t>(added_, kCapacity);
        records.reserve(count);
        for (uint64_t i = added_ - count; i < added_; ++i)
            records.push_back(ring_[i % kCapacity]);
    }
    // Two workers may add the runs they completed in either order.
    std::sort(records.begin(), records.end(), [](const FrameRecord& a, const FrameRecord& b) { return a.index < b.index; });
    return records;
}

// ---- state board ---------------------------------------------------------------------

void StateBoard::post(Report report)
{
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock)
        store(std::move(report), lock);
}

void StateBoard::post_last(Report report)
{
    std::unique_lock lock(mutex_);
    store(std::move(report), lock);
}

void StateBoard::store(Report report, std::unique_lock<std::mutex>& lock)
{
    report_ = std::move(report);
    ++posts_;
    posted_at_ = Clock::now();
    wanted_.store(false, std::memory_order_relaxed);
    lock.unlock();
    if (const int fd = wake_fd_.load(); fd >= 0) {
        const uint64_t one = 1;
        if (write(fd, &one, sizeof one) < 0) {
            // The counter is full: the server has wakes enough waiting.
        }
    }
}

bool StateBoard::fresh(std::chrono::milliseconds fresh)
{
    std::lock_guard lock(mutex_);
    return posts_ != 0 && Clock::now() - posted_at_ <= fresh;
}

uint64_t StateBoard::ask()
{
    std::lock_guard lock(mutex_);
    wanted_.store(true, std::memory_order_relaxed);
    return posts_;
}

uint64_t StateBoard::posts()
{
    std::lock_guard lock(mutex_);
    return posts_;
}

Report StateBoard::report()
{
    std::lock_guard lock(mutex_);
    return report_;
}

Health StateBoard::health()
{
    std::lock_guard lock(mutex_);
    return health_of(report_);
}


// ---- the view --------------------------------------------------------------------------

LiveView::LiveView(const Settings& settings) : settings_(settings) {}

LiveView::~LiveView()
{
    end_frames();
}

void LiveView::begin_frames(const DeviceFormat& format, const uint32_t (&plane_limit)[3], StatusReader status)
{
    format_ = format;
    std::copy(std::begin(plane_limit), std::end(plane_limit), plane_limit_);
    read_status_ = std::move(status);
    {
        std::lock_guard lock(mutex_);
        frames_begun_ = true;
    }
    encoder_ = std::thread([this] { guarded("the live view's encoder", [this] { encode_loop(); }); });
    if (read_status_)
        status_thread_ = std::thread([this] { guarded("the live view's status reader", [this] { status_loop(); }); });
}

void LiveView::end_frames()
{
    if (stopping_.exchange(true))
        return;
    {
        std::lock_guard lock(mutex_);
        demand_.notify_all();
        stopped_.notify_all();
    }
    // Whoever waits for this camera's picture is answered.
    if (wake_)
        wake_();
    // The encoder may wait for a frame that no longer comes.
    if (KroBuffer* held = slot_.exchange(stop_marker()); held && held != stop_marker())
        kro_buffer_unref(held);
    slot_.notify_all();
    if (encoder_.joinable())
        encoder_.join();
    if (status_thread_.joinable())
        status_thread_.join();
    if (KroBuffer* held = slot_.exchange(nullptr); held && held != stop_marker())
        kro_buffer_unref(held);
}

void LiveView::hand_over(KroBuffer* buffer)
{
    kro_buffer_ref(buffer);
    KroBuffer* expected = nullptr;
    if (!slot_.compare_exchange_strong(expected, buffer)) {
        // Stopping: the caller's reference keeps the buffer alive, so this
        // one goes without finalizing it on the streaming thread.
        kro_buffer_unref(buffer);
        return;
    }
    slot_.notify_one();
}

// What the encoder keeps from one picture to the next, so that a picture
// costs no allocation of frame-sized memory.
struct LiveView::Encoder {
    TurboHandle tj{true};
    std::vector<uint8_t> i420;
};

void LiveView::encode_loop()
{
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(0.1, settings_.fps)));
    // Named, so that its CPU time can be told from the rest (bench/run).
    pthread_setname_np(pthread_self(), "krocap-encode");
    Encoder encoder;
    Clock::time_point next = Clock::now();
    while (!stopping_.load()) {
        {
            std::unique_lock lock(mutex_);
            demand_.wait(lock, [&] { return stopping_.load() || watchers_ > 0; });
            // At most the view's rate, however many watch.
            demand_.wait_until(lock, next, [&] { return stopping_.load(); });
        }
        if (stopping_.load())
            break;
        want_frame_.store(true);
        slot_.wait(nullptr);
        KroBuffer* buffer = slot_.load();
        if (buffer == stop_marker())
            break;
        slot_.store(nullptr);
        // Ticks of the view's rate, each taking the first frame after it;
        // after an idle spell the ticks start again from now.
        next = std::max(next + period, Clock::now());
        encode(buffer, encoder);
        kro_buffer_unref(buffer);
    }
    want_frame_.store(false);
}


std::optional<std::string> LiveView::jpeg_of(std::span<const PlaneView> planes, Encoder& encoder) const
{
    if (is_jpeg(format_.fourcc))
        return std::string(reinterpret_cast<const char*>(planes[0].data), planes[0].size);
    if (format_.fourcc == fourcc('Y', 'U', 'Y', 'V'))
        return encode_yuyv(format_, planes, encoder.tj.handle, encoder.i420);
    if (format_.fourcc == fourcc('N', 'V', '1', '2') || format_.fourcc == fourcc('N', 'M', '1', '2'))
        return encode_nv12(format_, planes, encoder.tj.handle, encoder.i420, false);
    if (format_.fourcc == fourcc('N', 'V', '2', '1') || format_.fourcc == fourcc('N', 'M', '2', '1'))
        return encode_nv12(format_, planes, encoder.tj.handle, encoder.i420, true);
    if (auto image = to_image(format_, planes, nullptr))
        return encode_jpeg(*image, encoder.tj.handle);
    return std::nullopt;
}

bool LiveView::encode(KroBuffer* buffer, Encoder& encoder)
{
    const FramePlanes frame = planes_of(buffer, plane_limit_);
    const std::span<const PlaneView> planes = frame;
    if (planes.empty())
        return false;
    auto picture = std::make_shared<Picture>();
    auto jpeg = jpeg_of(planes, encoder);
    if (!jpeg)
        return false;
    picture->jpeg = std::move(*jpeg);
    // Made once for every /stream client, each of which writes it in one go.
    picture->part = std::string("--") + kStreamBoundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                    std::to_string(picture->jpeg.size()) + "\r\n\r\n" + picture->jpeg + "\r\n";
    // The PNG shows the frame's own colours: made from the frame, not the JPEG,
    // except for frames that are JPEG.
    if (png_wanted_.exchange(false)) {
        auto image = is_jpeg(format_.fourcc) ? decode_jpeg(picture->jpeg) : to_image(format_, planes, nullptr);
        if (image)
            picture->png = png_bytes(*image, nullptr);
    }
    {
        std::lock_guard lock(mutex_);
        picture->number = (picture_ ? picture_->number : 0) + 1;
        picture_ = std::move(picture);
    }
    pictures_.fetch_add(1);
    if (wake_)
        wake_();
    return true;
}

void LiveView::watch(int change)
{
    std::lock_guard lock(mutex_);
    watchers_ += change;
    if (change > 0 && watchers_ == 1)
        demand_.notify_one();
}

void LiveView::status_loop()
{
    // Without the ISP the status is read once, and the thread ends with it
    // (not a second later).
    for (;;) {
        auto status = read_status_();
        std::unique_lock lock(mutex_);
        status_ = std::move(status);
        if (!settings_.isp)
            return;
        if (stopped_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_.load(); }))
            return;
    }
}

// The copy as posted, with the camera status the view's own thread read.
Report LiveView::posted_report(const Report& posted) const
{
    Report report = posted;
    std::lock_guard lock(mutex_);
    if (!status_.empty())
        report.status = status_;
    return report;
}

std::vector<Report> LiveView::posted_reports(const std::vector<LiveView*>& views)
{
    std::vector<Report> reports;
    for (LiveView* view : views)
        reports.push_back(view->posted_report(view->state_.report()));
    return reports;
}

// With several cameras, the run's figures over them.
std::string LiveView::state_json(const std::vector<LiveView*>& views)
{
    const std::vector<Report> reports = posted_reports(views);
    uint64_t frames = 0;
    double process_cpu_ns = 0;
    for (const Report& report : reports) {
        const uint64_t n = report.timing.frames();
        frames += n;
        // Each camera's figure is the process's CPU over its own frames.
        process_cpu_ns = std::max(process_cpu_ns, static_cast<double>(report.cpu_ns_per_frame) * n);
    }
    std::vector<const Report*> list;
    for (const Report& report : reports)
        list.push_back(&report);
    RunTotals totals = views.front()->settings_.totals;
    totals.cpu_ns_per_frame = views.size() == 1               ? reports.front().cpu_ns_per_frame
                              : frames                        ? static_cast<uint64_t>(process_cpu_ns / static_cast<double>(frames))
                                                              : 0;
    // The run's reason is its first failed camera's, as the run's totals say.
    const Report* telling = &reports.front();
    for (const Report& report : reports)
        if (report.exit_status != 0) {
            telling = &report;
            break;
        }
    totals.exit_reason = telling->exit_reason;
    totals.exit_status = telling->exit_status;
    return to_json(list, totals);
}

} // namespace krocap
