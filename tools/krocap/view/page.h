/* The live view's page, carried inside krocap (made from view/page.html at build time). */
#pragma once

#include <string_view>

namespace krocap {
std::string_view serve_page();
}
