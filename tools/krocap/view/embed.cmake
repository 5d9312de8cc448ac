# Turns the live view's page into a C++ source, so that krocap carries it
# and needs no file or network at run time. -DIN=page.html -DOUT=page.cpp
file(READ "${IN}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Made from view/page.html by view/embed.cmake; do not edit.\n"
"#include \"view/page.h\"\n\n"
"namespace krocap {\nnamespace {\nconstexpr char kPage[${length} + 1] = {\n${bytes}0};\n}\n\n"
"std::string_view serve_page()\n{\n    return {kPage, ${length}};\n}\n} // namespace krocap\n")
file(RENAME "${OUT}.tmp" "${OUT}")
