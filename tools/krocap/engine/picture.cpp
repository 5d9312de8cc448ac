#include "picture.h"

#include <turbojpeg.h>

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config.h"

namespace krocap {
namespace {

constexpr uint32_t kBackground = 0xff202020;   // ARGB of the contact sheet's gaps
constexpr uint32_t kGap = 4;

// Where the planes of a frame lie: up to three pointers with their line lengths.
struct Layout {
    const uint8_t* plane[3] = {};
    uint32_t stride[3] = {};
};

// Line length of plane `p`: the driver's when it gave one, else the packed one.
uint32_t stride_of(const DeviceFormat& f, uint32_t p, uint32_t packed)
{
    return f.bytesperline[p] ? f.bytesperline[p] : packed;
}

// Checks that `bytes` fit into a plane and names the shortfall otherwise.
bool fits(const PlaneView& plane, uint64_t bytes, const char* what, std::string* error)
{
    if (plane.data && plane.size >= bytes)
        return true;
    if (error)
        *error = std::string(what) + " needs " + std::to_string(bytes) + " bytes, the frame has " +
                 std::to_string(plane.size);
    return false;
}

// Picks the planes of a 4:2:0 frame, as the format table lays them out:
// either one block holding luma and then chroma, or one block per plane.
// `chroma_planes` is 1 (interleaved UV) or 2.
std::optional<Layout> layout_420(const DeviceFormat& f, std::span<const PlaneView> planes, int chroma_planes,
                                 std::string* error)
{
    if (planes.empty()) {
        if (error)
            *error = "the frame has no memory block";
        return std::nullopt;
    }
    const pixfmt::Format* format = pixfmt::find(f.fourcc);
    const bool split = planes.size() >= static_cast<size_t>(1 + chroma_planes);
    const pixfmt::Format* as_delivered =
        format ? pixfmt::split(format->contiguous, split ? 1 + chroma_planes : 1) : nullptr;
    const auto table = as_delivered ? pixfmt::frame_layout(as_delivered->fourcc, f.width, f.height,
                                                           std::span(f.bytesperline, split ? 3 : 1))
                                    : std::nullopt;
    if (!table) {
        if (error)
            *error = "no layout for " + fourcc_text(f.fourcc) + " frames";
        return std::nullopt;
    }
    if (!split && !fits(planes[0], table->total(), "the frame", error))
        return std::nullopt;
    Layout l;
    for (int p = 0; p <= chroma_planes; ++p) {
        const pixfmt::ColourPlane& cp = table->colour[p];
        const PlaneView& block = planes[cp.memory_plane];
        if (split && !fits(block, cp.bytes(), p == 0 ? "the luma plane" : "a chroma plane", error))
            return std::nullopt;
        l.plane[p] = block.data + cp.offset;
        l.stride[p] = cp.bytesperline;
    }
    return l;
}

// 12-bit Bayer samples in little-endian 16-bit words, binned 2x2 into one
// RGB pixel, then scaled back to the frame's size.
std::optional<Image> bayer_to_image(const DeviceFormat& f, const PlaneView& plane, bool rggb, std::string* error)
{
    const uint32_t w = f.width, h = f.height;
    const uint32_t stride = stride_of(f, 0, w * 2);
    if (w < 2 || h < 2 || !fits(plane, uint64_t{stride} * h, "the Bayer frame", error))
        return std::nullopt;
    auto sample = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = plane.data + static_cast<size_t>(y) * stride + x * 2;
        return static_cast<unsigned>(p[0] | p[1] << 8) >> 4;   // 12 bits down to 8
    };
    Image binned{w / 2, h / 2, std::vector<uint8_t>(static_cast<size_t>(w / 2) * (h / 2) * 4)};
    for (uint32_t y = 0; y < binned.height; ++y) {
        for (uint32_t x = 0; x < binned.width; ++x) {
            const unsigned top_left = sample(2 * x, 2 * y), bottom_right = sample(2 * x + 1, 2 * y + 1);
            const unsigned green = (sample(2 * x + 1, 2 * y) + sample(2 * x, 2 * y + 1)) / 2;
            const unsigned red = rggb ? top_left : bottom_right;
            const unsigned blue = rggb ? bottom_right : top_left;
            uint8_t* d = &binned.argb[(static_cast<size_t>(y) * binned.width + x) * 4];
            d[0] = static_cast<uint8_t>(std::min(blue, 255u));
            d[1] = static_cast<uint8_t>(std::min(green, 255u));
            d[2] = static_cast<uint8_t>(std::min(red, 255u));
            d[3] = 255;
        }
    }
    Image full{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    libyuv::ARGBScale(binned.argb.data(), static_cast<int>(binned.width * 4), static_cast<int>(binned.width),
                      static_cast<int>(binned.height), full.argb.data(), static_cast<int>(w * 4),
                      static_cast<int>(w), static_cast<int>(h), libyuv::kFilterNone);
    return full;
}

} // namespace

bool is_jpeg(uint32_t fourcc_value)
{
    const pixfmt::Format* f = pixfmt::find(fourcc_value);
    return f && f->jpeg();
}

bool is_compressed(uint32_t fourcc_value)
{
    const pixfmt::Format* f = pixfmt::find(fourcc_value);
    return f && f->compressed();
}

bool can_convert(uint32_t fourcc_value)
{
    const pixfmt::Format* f = pixfmt::find(fourcc_value);
    return f && !f->compressed();
}

std::optional<Image> decode_jpeg(std::span<const uint8_t> bytes, std::string* error)
{
    struct Handle {
        tjhandle h = tjInitDecompress();
        ~Handle()
        {
            if (h)
                tjDestroy(h);
        }
    } jpeg;
    auto failed = [&](const std::string& what) {
        if (error)
            *error = "the JPEG frame does not decode: " + what;
        return std::nullopt;
    };
    if (!jpeg.h)
        return failed(tjGetErrorStr());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    // A frame is the driver's: its header must not make us allocate without bound.
    if (bytes.empty() || bytes.size() > (1u << 30) ||
        tjDecompressHeader3(jpeg.h, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                            &subsampling, &colorspace) != 0)
        return failed(tjGetErrorStr2(jpeg.h));
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return failed("its size " + std::to_string(width) + "x" + std::to_string(height) + " is out of range");
    Image image;
    image.width = static_cast<uint32_t>(width);
    image.height = static_cast<uint32_t>(height);
    image.argb.resize(size_t{image.width} * image.height * 4);
    // libyuv's ARGB is B, G, R, A in memory: TurboJPEG's BGRA.
    if (tjDecompress2(jpeg.h, bytes.data(), static_cast<unsigned long>(bytes.size()), image.argb.data(), width,
                      width * 4, height, TJPF_BGRA, 0) != 0)
        return failed(tjGetErrorStr2(jpeg.h));
    return image;
}

std::optional<Image> to_image(const DeviceFormat& f, std::span<const PlaneView> planes, std::string* error)
{
    if (is_jpeg(f.fourcc)) {
        if (planes.empty())
            return std::nullopt;
        return decode_jpeg({planes[0].data, planes[0].size}, error);
    }
    if (!can_convert(f.fourcc)) {
        if (error)
            *error = "no picture for " + fourcc_text(f.fourcc) + " frames";
        return std::nullopt;
    }
    if (f.width == 0 || f.height == 0 || planes.empty()) {
        if (error)
            *error = "the frame is empty";
        return std::nullopt;
    }
    const uint32_t w = f.width, h = f.height;
    const int iw = static_cast<int>(w), ih = static_cast<int>(h);
    Image image{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    uint8_t* dst = image.argb.data();
    const int dst_stride = iw * 4;

    switch (f.fourcc) {
    case fourcc('Y', 'U', 'Y', 'V'): {
        const uint32_t stride = stride_of(f, 0, w * 2);
        if (!fits(planes[0], uint64_t{stride} * h, "the frame", error))
            return std::nullopt;
        libyuv::YUY2ToARGB(planes[0].data, static_cast<int>(stride), dst, dst_stride, iw, ih);
        return image;
    }
    case fourcc('N', 'V', '1', '2'):
    case fourcc('N', 'M', '1', '2'):
    case fourcc('N', 'V', '2', '1'):
    case fourcc('N', 'M', '2', '1'): {
        const auto l = layout_420(f, planes, 1, error);
        if (!l)
            return std::nullopt;
        const bool vu = f.fourcc == fourcc('N', 'V', '2', '1') || f.fourcc == fourcc('N', 'M', '2', '1');
        (vu ? libyuv::NV21ToARGB : libyuv::NV12ToARGB)(l->plane[0], static_cast<int>(l->stride[0]), l->plane[1],
                                                       static_cast<int>(l->stride[1]), dst, dst_stride, iw, ih);
        return image;
    }
    case fourcc('Y', 'U', '1', '2'):
    case fourcc('Y', 'M', '1', '2'): {
        const auto l = layout_420(f, planes, 2, error);
        if (!l)
            return std::nullopt;
        libyuv::I420ToARGB(l->plane[0], static_cast<int>(l->stride[0]), l->plane[1], static_cast<int>(l->stride[1]),
                           l->plane[2], static_cast<int>(l->stride[2]), dst, dst_stride, iw, ih);
        return image;
    }
    case fourcc('B', 'G', '1', '2'):
        return bayer_to_image(f, planes[0], false, error);
    case fourcc('R', 'G', '1', '2'):
        return bayer_to_image(f, planes[0], true, error);
    }
    return std::nullopt;
}

Image thumbnail(const Image& image, uint32_t width)
{
    if (image.width == 0 || image.height == 0)
        return {};
    width = std::min(width, image.width);
    const uint32_t height = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{image.height} * width / image.width));
    Image small{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
    libyuv::ARGBScale(image.argb.data(), static_cast<int>(image.width * 4), static_cast<int>(image.width),
                      static_cast<int>(image.height), small.argb.data(), static_cast<int>(width * 4),
                      static_cast<int>(width), static_cast<int>(height), libyuv::kFilterBox);
    return small;
}

Image contact_sheet(std::span<const Image> thumbnails, uint32_t columns)
{
    if (thumbnails.empty() || columns == 0)
        return {};
    columns = std::min<uint32_t>(columns, static_cast<uint32_t>(thumbnails.size()));
    const uint32_t rows = static_cast<uint32_t>((thumbnails.size() + columns - 1) / columns);
    const uint32_t tw = thumbnails.front().width, th = thumbnails.front().height;
    Image sheet;
    sheet.width = columns * tw + (columns + 1) * kGap;
    sheet.height = rows * th + (rows + 1) * kGap;
    sheet.argb.resize(static_cast<size_t>(sheet.width) * sheet.height * 4);
    const int stride = static_cast<int>(sheet.width * 4);
    libyuv::ARGBRect(sheet.argb.data(), stride, 0, 0, static_cast<int>(sheet.width), static_cast<int>(sheet.height),
                     kBackground);
    for (size_t i = 0; i < thumbnails.size(); ++i) {
        const Image& t = thumbnails[i];
        const uint32_t x = kGap + static_cast<uint32_t>(i % columns) * (tw + kGap);
        const uint32_t y = kGap + static_cast<uint32_t>(i / columns) * (th + kGap);
        const uint32_t cw = std::min(t.width, tw), chh = std::min(t.height, th);
        libyuv::ARGBCopy(t.argb.data(), static_cast<int>(t.width * 4),
                         sheet.argb.data() + (static_cast<size_t>(y) * sheet.width + x) * 4, stride,
                         static_cast<int>(cw), static_cast<int>(chh));
    }
    return sheet;
}

namespace {

// The image as packed 8-bit RGB for libpng, or empty when there is none.
std::vector<uint8_t> rgb_of(const Image& image, std::string* error)
{
    if (image.width == 0 || image.height == 0) {
        if (error)
            *error = "empty picture";
        return {};
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(image.width) * image.height * 3);
    libyuv::ARGBToRAW(image.argb.data(), static_cast<int>(image.width * 4), rgb.data(),
                      static_cast<int>(image.width * 3), static_cast<int>(image.width),
                      static_cast<int>(image.height));
    return rgb;
}

png_image png_header(const Image& image)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGB;
    return png;
}

// A picture's file, opened by krocap itself: a new file, or an existing
// regular one truncated. Whether this run created it decides whether a
// failed write may remove it; nothing else is ever removed.
class PictureFile {
public:
    explicit PictureFile(const std::string& path) : path_(path)
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created_ = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            struct stat st {};
            if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                close(fd);
                fd = -1;
                errno = EINVAL;   // not a regular file: not ours to write a picture into
            }
            if (fd >= 0 && ftruncate(fd, 0) != 0) {
                close(fd);
                fd = -1;
            }
        }
        if (fd >= 0 && !(file_ = fdopen(fd, "wb")))
            close(fd);
        if (!file_)
            error_ = std::strerror(errno);
    }
    ~PictureFile()
    {
        if (file_)
            finish(false);
    }
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    FILE* get() const { return file_; }
    const std::string& error() const { return error_; }
    // Closes it (a full disk shows only then); a file this run created is
    // removed when the write failed. False on failure.
    bool finish(bool written)
    {
        const int saved = errno;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!written || !closed) {
            if (error_.empty())
                error_ = std::strerror(closed ? saved : errno);
            if (created_)
                unlink(path_.c_str());
        }
        return written && closed;
    }

private:
    std::string path_;
    FILE* file_ = nullptr;
    bool created_ = false;
    std::string error_;
};

} // namespace

bool write_png(const std::string& path, const Image& image, std::string* error)
{
    const std::vector<uint8_t> rgb = rgb_of(image, error);
    if (rgb.empty())
        return false;
    PictureFile file(path);
    if (!file.get()) {
        if (error)
            *error = file.error();
        return false;
    }
    png_image png = png_header(image);
    const int ok = png_image_write_to_stdio(&png, file.get(), 0, rgb.data(), 0, nullptr);
    const std::string why = ok ? std::string() : png.message;
    png_image_free(&png);
    const bool done = file.finish(ok != 0);
    if (!done && error)
        *error = why.empty() ? file.error() : why;
    return done;
}

std::optional<std::string> png_bytes(const Image& image, std::string* error)
{
    const std::vector<uint8_t> rgb = rgb_of(image, error);
    if (rgb.empty())
        return std::nullopt;
    // The first call only measures.
    png_image png = png_header(image);
    png_alloc_size_t size = 0;
    std::string bytes;
    int ok = png_image_write_to_memory(&png, nullptr, &size, 0, rgb.data(), 0, nullptr);
    if (ok) {
        bytes.resize(size);
        ok = png_image_write_to_memory(&png, bytes.data(), &size, 0, rgb.data(), 0, nullptr);
        bytes.resize(size);
    }
    if (!ok && error)
        *error = png.message;
    png_image_free(&png);
    return ok ? std::optional<std::string>(std::move(bytes)) : std::nullopt;
}

std::string jpeg_path_for(const std::string& png_path)
{
    const std::string suffix = ".png";
    if (png_path.size() >= suffix.size() && png_path.compare(png_path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return png_path.substr(0, png_path.size() - suffix.size()) + ".jpg";
    return png_path + ".jpg";
}

bool write_file(const std::string& path, std::span<const uint8_t> bytes, std::string* error)
{
    PictureFile file(path);
    if (!file.get()) {
        if (error)
            *error = file.error();
        return false;
    }
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    const bool done = file.finish(written);
    if (!done && error)
        *error = file.error();
    return done;
}

} // namespace krocap
