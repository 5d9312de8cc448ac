/* A shared object that breaks every rule the plugin's symbol check enforces,
 * to show that the check rejects it: it exports more than the entry points,
 * lacks one of them, uses the C++ runtime and imports an unknown symbol. */
#include <string>

extern "C" {

int wrong_unknown_import(void);

__attribute__((visibility("default"))) int plugin_desc(void*) { return 0; }

__attribute__((visibility("default"))) int wrong_extra_entry(const char* text)
{
    std::string copy(text);   // heap growth through the C++ runtime
    copy += "-suffix";
    return static_cast<int>(copy.size()) + wrong_unknown_import();
}

}
