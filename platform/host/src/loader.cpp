/* The loader: plugin shared objects and their instances. */
#include "krohost/loader.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <new>

#include "host_internal.h"
#include "krohost/host.h"

namespace krohost {

namespace {

// Used for both the aligned operator new and the aligned operator delete of an instance block; the
// two calls must agree on it.
constexpr std::align_val_t kInstanceAlignment{16};
// Bytes after the instance, filled with a pattern that a plugin writing
// beyond its own record would disturb.
constexpr size_t kGuardBytes = 64;
constexpr unsigned char kGuardPattern = 0xa5;

// A null error pointer means that the caller does not want the reason.
void set_error(std::string* error, std::string text)
{
    if (error != nullptr)
        *error = std::move(text);
}

} // namespace

// Until the Plugin is built nothing owns the handle, so each failure after dlopen closes it here.
// From then on the destructor does.
std::unique_ptr<Plugin> Plugin::open(const std::string& path, std::string* error)
{
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        set_error(error, reason ? reason : "dlopen failed: " + path);
        return nullptr;
    }
    auto describe = reinterpret_cast<KroPluginDescFunc>(dlsym(handle, "plugin_desc"));
    if (describe == nullptr) {
        set_error(error, path + ": no plugin_desc");
        dlclose(handle);
        return nullptr;
    }
    KroPluginDesc desc{};
    const int result = describe(&desc);
    if (result != 0 || desc.init == nullptr) {
        set_error(error, path + ": plugin_desc gave " + std::to_string(result) +
                             (desc.init == nullptr ? " and no init entry" : ""));
        dlclose(handle);
        return nullptr;
    }
    return std::unique_ptr<Plugin>(new Plugin(handle, path, desc));
}

Plugin::Plugin(void* handle, std::string path, const KroPluginDesc& desc)
    : handle_(handle), path_(std::move(path)), desc_(desc)
{
}

// An instance calls through pointers that init stored in its record, so it must be destroyed
// before the plugin whose code they lead to.
Plugin::~Plugin() { dlclose(handle_); }

void* Plugin::symbol(const char* name) const { return dlsym(handle_, name); }

// A described size smaller than KroBaseSrc is raised to it, so the base fields always exist. The
// record is zeroed before init runs, so an entry that init leaves unset reads as null, which the
// wrappers below test for. A failing init is only recorded in init_result_; the destructor still
// does the full teardown.
Instance::Instance(const Plugin& plugin)
    : size_(std::max<size_t>(plugin.desc().instance_size, sizeof(KroBaseSrc)))
{
    void* block = ::operator new(size_ + kGuardBytes, kInstanceAlignment);
    std::memset(block, 0, size_);
    std::memset(static_cast<unsigned char*>(block) + size_, kGuardPattern, kGuardBytes);
    base_ = static_cast<KroBaseSrc*>(block);
    init_result_ = plugin.desc().init(base_);
}

// The guard is checked last, so that writes made by finalize or basesrc_release are caught too.
// With size_ 200, bytes 200 to 263 must still hold the pattern.
Instance::~Instance()
{
    finalize();
    basesrc_release(base_);
    const auto* guard = reinterpret_cast<const unsigned char*>(base_) + size_;
    if (std::any_of(guard, guard + kGuardBytes, [](unsigned char byte) { return byte != kGuardPattern; }))
        detail::report_misuse("instance of " + std::to_string(size_) +
                              " bytes: memory after the record was overwritten");
    ::operator delete(base_, kInstanceAlignment);
}

int Instance::start() { return base_->start ? base_->start(base_) : -1; }
int Instance::stop() { return base_->stop ? base_->stop(base_) : -1; }
KroBuffer* Instance::create() { return base_->create ? base_->create(base_) : nullptr; }
int Instance::setformat(KroStructure* format) { return base_->setformat ? base_->setformat(base_, format) : -1; }
int Instance::getformat(KroStructure* format) { return base_->getformat ? base_->getformat(base_, format) : -1; }
int Instance::changestate(int state) { return base_->changestate ? base_->changestate(base_, state) : -1; }

// The flag is set before the call, so the plugin's entry runs at most once even if it leads back
// here. Later calls, the destructor's included, get the stored result.
int Instance::finalize()
{
    if (!finalized_) {
        finalized_ = true;
        finalize_result_ = base_->finalize ? base_->finalize(base_) : -1;
    }
    return finalize_result_;
}

} // namespace krohost
