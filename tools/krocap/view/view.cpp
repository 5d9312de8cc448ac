#include "view.h"

#include "http.h"
#include "model.h"

namespace krocap {

struct LiveViews::Parts {
    ServeAddress address;
    std::vector<std::unique_ptr<LiveView>> views;
    std::unique_ptr<LiveView::Server> server;
    uint16_t port = 0;
};

bool is_serve_address(const std::string& text)
{
    return parse_serve_address(text).has_value();
}

LiveViews::LiveViews(const Settings& settings, const std::vector<bool>& isp) : parts_(std::make_unique<Parts>())
{
    parts_->address = parse_serve_address(settings.address).value_or(ServeAddress{});
    parts_->address.names = settings.names;
    for (const bool camera_isp : isp) {
        LiveView::Settings view;
        view.address = parts_->address;
        view.fps = settings.fps;
        view.isp = camera_isp;
        view.totals = settings.totals;
        parts_->views.push_back(std::make_unique<LiveView>(view));
    }
}

LiveViews::~LiveViews()
{
    // Every view ends its frames before the server that shows them stops.
    for (const auto& view : parts_->views)
        view->end_frames();
    if (parts_->server)
        parts_->server->stop();
    parts_->server.reset();
}

bool LiveViews::listen(std::string* error)
{
    std::vector<LiveView*> views;
    for (const auto& view : parts_->views)
        views.push_back(view.get());
    auto server = std::make_unique<LiveView::Server>(views);
    const int port = server->listen(parts_->address, error);
    if (port < 0)
        return false;
    parts_->server = std::move(server);
    for (LiveView* view : views)
        view->wake_with([server = parts_->server.get()] { server->wake(); });
    parts_->port = static_cast<uint16_t>(port);
    return true;
}

const std::string& LiveViews::host() const
{
    return parts_->address.host;
}

uint16_t LiveViews::port() const
{
    return parts_->port;
}

std::string LiveViews::url() const
{
    return parts_->server ? parts_->server->admission().url(parts_->address.host) : std::string();
}

bool LiveViews::loopback() const
{
    return !parts_->server || parts_->server->admission().loopback();
}

FrameObserver& LiveViews::camera(size_t camera)
{
    return *parts_->views.at(camera);
}

void LiveViews::starting(size_t camera, Report before)
{
    parts_->views.at(camera)->state().post(std::move(before));
}

void LiveViews::ended(size_t camera, Report after)
{
    parts_->views.at(camera)->state().post_last(std::move(after));
}

} // namespace krocap
