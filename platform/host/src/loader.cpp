/* The loader: plugin shared objects and their instances. */
#include "krohost/loader.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "host_internal.h"
#include "krohost/host.h"

namespace krohost {

namespace {

// Bytes after the instance, filled with a pattern that a plugin writing
// beyond its own record would disturb.
constexpr size_t kGuardBytes = 64;
constexpr unsigned char kGuardPattern = 0xa5;

// Released instance blocks stay mapped without access this many at a time,
// so a late touch faults rather than reach a mapping made since; older ones
// are unmapped, which bounds the address space a long run keeps.
constexpr size_t kRetiredBlocks = 32;

struct Retired {
    void* pages;
    size_t length;
};
std::mutex retired_mutex;
std::deque<Retired> retired;

void retire(void* pages, size_t length)
{
    mprotect(pages, length, PROT_NONE);
    std::lock_guard lock(retired_mutex);
    retired.push_back({pages, length});
    if (retired.size() > kRetiredBlocks) {
        munmap(retired.front().pages, retired.front().length);
        retired.pop_front();
    }
}

size_t page_rounded(size_t bytes)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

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

Instance::Instance(const Plugin& plugin)
    : size_(std::max<size_t>(plugin.desc().instance_size, sizeof(KroBaseSrc))),
      mapped_(page_rounded(size_ + kGuardBytes))
{
    // Pages of its own, zero-filled by the kernel, so that release can take
    // every access away.
    void* block = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        detail::fatal("instance of " + std::to_string(size_) + " bytes: no memory");
    std::memset(static_cast<unsigned char*>(block) + size_, kGuardPattern, kGuardBytes);
    base_ = static_cast<KroBaseSrc*>(block);
    init_result_ = plugin.desc().init(base_);
}

Instance::~Instance() { finalize_and_release(); }

void Instance::release_block()
{
    basesrc_release(base_);
    const auto* guard = reinterpret_cast<const unsigned char*>(base_) + size_;
    if (std::any_of(guard, guard + kGuardBytes, [](unsigned char byte) { return byte != kGuardPattern; }))
        detail::report_misuse("instance of " + std::to_string(size_) +
                              " bytes: memory after the record was overwritten");
    retire(base_, mapped_);
    released_ = true;
}

int Instance::finalize_and_release()
{
    const int result = finalize();
    if (!released_)
        release_block();
    return result;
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
