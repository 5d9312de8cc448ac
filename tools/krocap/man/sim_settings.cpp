/*
 * Writes the manual page's section on the simulated camera (a help2man
 * include file) from the simulator's one table of settings, so that the
 * page says what the simulator takes: its settings with their defaults,
 * then its faults with what each does and where it acts.
 */
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "settings_table.h"

namespace {

using v4l2sim::detail::SettingInfo;

// The table's Markdown as roff: `code` in bold, and the characters roff
// reads as requests or escapes made plain.
std::string roff(std::string_view text)
{
    std::string out;
    bool code = false;
    for (const char c : text) {
        if (c == '`') {
            out += code ? "\\fR" : "\\fB";
            code = !code;
        } else if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (code)
        out += "\\fR";
    // A line that starts with a dot or a quote would be a request.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

void entries(std::ostream& out, SettingInfo::Group group, bool fault)
{
    for (const SettingInfo& s : v4l2sim::detail::setting_table::settings) {
        if ((s.group == SettingInfo::Group::fault) != fault || (!fault && s.group != group))
            continue;
        // A fault's value is a form (OP:ERRNO[:TIMES]); a setting's, what it is.
        if (fault)
            out << ".TP\n\\fB" << roff(s.key) << "\\fR=\\fI" << roff(s.value) << "\\fR\n"
                << roff(s.meaning) << " (acts on " << roff(s.where) << ")\n";
        else
            out << ".TP\n\\fB" << roff(s.key) << "\\fR\n" << roff(s.value) << ". Default: " << roff(s.meaning) << ".\n";
    }
}

} // namespace

// The include file goes to the path given.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: krocap_man_sim FILE\n";
        return 2;
    }
    std::ofstream out(argv[1]);
    out << "[SIMULATED CAMERA]\n"
                 "With \\fB\\-\\-simulate\\fR krocap captures from the simulated camera it carries (the\n"
                 "v4l2sim library), for a machine without a camera. \\fB\\-\\-sim\\fR \"\\fIKEY\\fR=\\fIVALUE\\fR;...\"\n"
                 "sets it up, as V4L2SIM_CONFIG does for any V4L2 program run with the library preloaded;\n"
                 "an unknown key is bad usage (exit status 2).\n"
                 ".SS Settings of the simulator\n";
    entries(out, SettingInfo::Group::simulator, false);
    out << ".SS Settings of the current node\n";
    entries(out, SettingInfo::Group::node, false);
    out << ".SS Faults\n"
                 "Each adds to those already set; TIMES is a count or \\fBalways\\fR.\n";
    entries(out, SettingInfo::Group::fault, true);
    out.close();
    return out ? 0 : 1;
}
