/*
 * The framework's loader: opens a source plugin, reads its descriptor, and
 * creates instances driven through their method slots.
 *
 * The plugin leaves every kro_/QRT_/ISP symbol undefined and gets them from
 * the loading process's global scope when it is opened, so a program that
 * uses this loader must link libkrohost.so (and the ISP stand-in) directly:
 * link the CMake target krohost_process, which does that.
 */
#pragma once

#include <memory>
#include <string>

#include "kro.h"

namespace krohost {

class Plugin {
public:
    // dlopen(path, RTLD_NOW | RTLD_LOCAL), then plugin_desc. On failure gives
    // null and, when `error` is given, the reason (dlerror text or what was
    // missing).
    static std::unique_ptr<Plugin> open(const std::string& path, std::string* error = nullptr);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const KroPluginDesc& desc() const { return desc_; }
    const std::string& path() const { return path_; }
    void* symbol(const char* name) const;
    template <typename Function>
    Function* function(const char* name) const
    {
        return reinterpret_cast<Function*>(symbol(name));
    }

private:
    Plugin(void* handle, std::string path, const KroPluginDesc& desc);

    void* handle_;
    std::string path_;
    KroPluginDesc desc_;
};

// One instance: a zero-filled block of desc.instance_size bytes (at least a
// base record, page-aligned pages of its own) on which desc.init has run. A method whose slot
// is empty gives -1 (create: null). The Plugin must outlive its instances.
class Instance {
public:
    explicit Instance(const Plugin& plugin);
    ~Instance();   // finalize (unless done), release the base record, free the block
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    KroBaseSrc* base() const { return base_; }
    template <typename Record>
    Record* as() const
    {
        return reinterpret_cast<Record*>(base_);
    }
    size_t size() const { return size_; }
    int init_result() const { return init_result_; }

    int start();
    int stop();
    KroBuffer* create();
    int setformat(KroStructure* format);
    int getformat(KroStructure* format);
    int changestate(int state);
    // Calls the finalize slot the first time; later calls give the first result.
    int finalize();
    bool finalized() const { return finalized_; }
    // What the framework does: finalize (unless done), then release the base
    // record and the block at once. The block's pages are made inaccessible
    // and stay so for a while, so that a plugin touching its record after
    // finalize (a late buffer release, a thread it left running) faults
    // there and then instead of reading memory someone else owns.
    int finalize_and_release();
    bool released() const { return released_; }

private:
    void release_block();

    KroBaseSrc* base_;
    size_t size_;
    size_t mapped_;
    int init_result_;
    bool finalized_ = false;
    bool released_ = false;
    int finalize_result_ = 0;
};

#ifdef KROHOST_PLUGIN_PATH
// The plugin built in this tree (from the krohost_plugin_path CMake target).
inline const char* built_plugin_path() { return KROHOST_PLUGIN_PATH; }
#endif

} // namespace krohost
