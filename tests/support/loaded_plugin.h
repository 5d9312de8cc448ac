/* The plugin built in this tree, loaded once per test program and kept
 * loaded until the process exits. A program that cannot load it stops at
 * once: none of its tests could say anything. Link kro_test_support. */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "krohost/loader.h"

inline krohost::Plugin& loaded_plugin()
{
    static std::unique_ptr<krohost::Plugin> plugin = [] {
        std::string error;
        auto opened = krohost::Plugin::open(krohost::built_plugin_path(), &error);
        if (!opened) {
            fprintf(stderr, "cannot load the plugin: %s\n", error.c_str());
            abort();
        }
        return opened;
    }();
    return *plugin;
}
