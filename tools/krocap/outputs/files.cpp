/*
 * One camera's files, written as its frames come: the raw frames (--out),
 * one file per frame (--out-pattern) and the thumbnails on the workers as
 * frames arrive, the newest frame's copy as they are released, the CSV
 * lines as the records complete, and the pictures once the camera stopped.
 */
#include <memory>

#include "outputs.h"
#include "records.h"
#include "sinks.h"

namespace krocap {
namespace {

constexpr uint32_t kThumbnailCount = 12;
constexpr uint32_t kThumbnailWidth = 160;
constexpr uint32_t kSheetColumns = 4;

class CameraFiles : public FrameObserver {
public:
    explicit CameraFiles(const Options& options) : o_(options) {}

    std::string check() override { return check_paths(o_); }

    std::string open() override
    {
        std::string error;
        if (!o_.out_path.empty() && !raw_.open(o_.out_path, o_.append, &error))
            return "--out " + o_.out_path + ": " + error;
        if (!o_.csv_path.empty() && !csv_.open(o_.csv_path, &error))
            return "--csv " + o_.csv_path + ": " + error;
        if (!o_.out_pattern.empty())
            pattern_ = std::make_unique<PatternSink>(o_.out_pattern);
        return {};
    }

    void begin(const FrameShape& shape, const StatusReader&) override
    {
        format_ = shape.format;
        if (!o_.contact_sheet_path.empty())
            thumbnails_ = std::make_unique<Thumbnails>(kThumbnailCount, o_.frames, kThumbnailWidth);
    }

    void created(uint64_t number, KroBuffer*) override { last_frame_.produced(number); }

    void arrived(uint64_t number, std::span<const PlaneView> planes) override
    {
        if (!o_.out_path.empty())
            raw_.write(number, planes);
        if (pattern_)
            pattern_->write(number, planes);
        if (thumbnails_ && thumbnails_->wanted(number))
            thumbnails_->add(number, format_, planes);
    }

    bool watches_release() const override { return !o_.png_path.empty(); }
    void releasing(uint64_t number, std::span<const PlaneView> planes) override
    {
        last_frame_.offer(number, planes);
    }

    bool ended() const override { return raw_.reader_gone(); }

    bool wants_records() const override { return !o_.csv_path.empty(); }
    void record(const FrameRecord& record) override { csv_.write(record); }

    std::string finish(Report& r) override
    {
        raw_.close();
        r.out_bytes = raw_.bytes();
        // A reader that leaves a run until Ctrl-C ends it as Ctrl-C would;
        // one that leaves before the frames asked for were written fails it.
        const bool all_asked = raw_.reader_gone() && o_.frames == 0;
        std::string reader_note;
        if (raw_.reader_gone()) {
            reader_note = raw_.name() + ": its reader went away after " + std::to_string(raw_.bytes()) +
                          " bytes; the capture ended there" +
                          (all_asked ? std::string() : ", before the " + std::to_string(o_.frames) +
                                                           " frames asked for were written");
            r.notes.push_back(reader_note);
        } else if (!raw_.error().empty())
            r.notes.push_back("--out stopped early: " + raw_.error());
        else if (!o_.out_path.empty())
            r.files.push_back({"raw", o_.out_path});

        const size_t notes_before = r.notes.size();
        write_pictures(r);
        if (pattern_) {
            if (!pattern_->error().empty())
                r.notes.push_back("--out-pattern stopped: " + pattern_->error());
            else if (pattern_->files())
                r.files.push_back({"frames", o_.out_pattern});
        }
        if (!o_.csv_path.empty()) {
            std::string error;
            r.csv_lines = csv_.lines();
            if (!csv_.close(&error))
                r.notes.push_back("--csv " + o_.csv_path + ": " + error);
            else
                r.files.push_back({"csv", o_.csv_path});
        }
        if (raw_.reader_gone() && !all_asked)
            return reader_note;
        if (!raw_.reader_gone() && !raw_.error().empty())
            return "--out " + o_.out_path + ": " + raw_.error();
        return r.notes.size() > notes_before ? r.notes[notes_before] : std::string();
    }

private:
    void write_pictures(Report& r);

    const Options o_;
    DeviceFormat format_;
    RawSink raw_;
    CsvFile csv_;
    LastFrame last_frame_;
    std::unique_ptr<Thumbnails> thumbnails_;
    std::unique_ptr<PatternSink> pattern_;
};

void CameraFiles::write_pictures(Report& r)
{
    std::string error;
    if (!o_.png_path.empty()) {
        const auto copy = last_frame_.take();
        if (!copy) {
            r.notes.push_back("no frame for --png");
        } else if (const auto image = to_image(format_, copy->views(), &error)) {
            if (write_png(o_.png_path, *image, &error))
                r.files.push_back({"png", o_.png_path});
            else
                r.notes.push_back("cannot write " + o_.png_path + ": " + error);
        } else if (is_jpeg(format_.fourcc)) {
            // A JPEG frame that does not decode is kept as it came, to be looked at.
            r.notes.push_back("no --png picture: " + error);
            const auto planes = copy->views();
            const std::string path = jpeg_path_for(o_.png_path);
            if (!planes.empty() && write_file(path, {planes[0].data, planes[0].size}, &error))
                r.files.push_back({"jpeg", path});
        } else {
            r.notes.push_back("no --png picture: " + error);
        }
    }
    if (!o_.contact_sheet_path.empty() && thumbnails_) {
        const auto images = thumbnails_->images();
        if (images.empty()) {
            r.notes.push_back("no contact sheet: " +
                              (thumbnails_->error().empty() ? std::string("no frame") : thumbnails_->error()));
        } else if (write_png(o_.contact_sheet_path, contact_sheet(images, kSheetColumns), &error)) {
            r.files.push_back({"contact-sheet", o_.contact_sheet_path});
        } else {
            r.notes.push_back("cannot write " + o_.contact_sheet_path + ": " + error);
        }
    }
}

} // namespace

std::unique_ptr<FrameObserver> camera_files(const Options& camera)
{
    return std::make_unique<CameraFiles>(camera);
}

} // namespace krocap
