#include "version.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "krohost/loader.h"

#ifndef KROCAP_VERSION
#define KROCAP_VERSION "0"
#endif
#ifndef KROCAP_COMMIT
#define KROCAP_COMMIT "unknown"
#endif

namespace krocap {
namespace {

struct BuildIdSearch {
    const void* inside;      // an address in the object
    std::string id;
};

// The GNU build id note of the loaded object that holds `inside`.
int find_build_id(dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<BuildIdSearch*>(data);
    const auto at = reinterpret_cast<uintptr_t>(search->inside);
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && at >= start && at < start + ph.p_memsz)
            holds = true;
    }
    if (!holds)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE)
            continue;
        const auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
        const uint8_t* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const uint8_t* name = p + sizeof(ElfW(Nhdr));
            const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
            if (desc + note->n_descsz > end)
                break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                char hex[3];
                for (uint32_t b = 0; b < note->n_descsz; ++b) {
                    std::snprintf(hex, sizeof hex, "%02x", desc[b]);
                    search->id += hex;
                }
                return 1;
            }
            p = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
    return 1;
}

} // namespace

bool print_version(std::ostream& out, const std::string& plugin_path)
{
    out << "krocap " << KROCAP_VERSION << " (commit " << KROCAP_COMMIT << ")\n";
    std::string error;
    if (error = check_plugin_file(plugin_path); !error.empty()) {
        out << "plugin  " << error << "\n";
        return false;
    }
    const auto plugin = krohost::Plugin::open(plugin_path, &error);
    if (!plugin) {
        out << "plugin  " << plugin_path << ": cannot load it: " << error << "\n";
        return false;
    }
    BuildIdSearch search{plugin->symbol("plugin_desc"), {}};
    if (search.inside)
        dl_iterate_phdr(find_build_id, &search);
    char real[PATH_MAX];
    const std::string path = realpath(plugin_path.c_str(), real) ? real : plugin_path;
    out << "plugin  " << path << " (" << (plugin->desc().name ? plugin->desc().name : "?") << "), build id "
        << (search.id.empty() ? "none" : search.id) << "\n";
    return true;
}

} // namespace krocap
