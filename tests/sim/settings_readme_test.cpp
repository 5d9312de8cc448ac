/*
 * platform/v4l2sim/README.md lists the settings the library takes: its two
 * tables must be the table of settings the parsers are bound to, row by row
 * (key, value, default or effect, and where a fault acts), and the library's
 * key list must be that table's keys. A setting added to the code but not
 * to the README (or the other way round, or a changed default) fails here,
 * with the rows the README should have.
 */
#include "settings_table.h"
#include "v4l2sim/v4l2sim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using v4l2sim::detail::SettingInfo;
namespace table = v4l2sim::detail::setting_table;

std::string row_of(const SettingInfo& s)
{
    std::string row = "| `" + std::string(s.key) + "` | " + std::string(s.value) + " | " + std::string(s.meaning) + " |";
    if (s.group == SettingInfo::Group::fault) row += " " + std::string(s.where) + " |";
    return row;
}

/* The rows of the README's tables of settings: the lines of its "### Settings" section that start a row with a key. */
std::vector<std::string> readme_rows(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> rows;
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0) in_section = line == "### Settings";
        else if (in_section && line.rfind("| `", 0) == 0) rows.push_back(line);
    }
    return rows;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

TEST(SettingsReadme, TablesAreTheTableOfSettings)
{
    std::vector<std::string> expected;
    for (SettingInfo::Group group : {SettingInfo::Group::simulator, SettingInfo::Group::node, SettingInfo::Group::fault})
        for (const SettingInfo& s : table::settings)
            if (s.group == group) expected.push_back(row_of(s));
    const std::vector<std::string> found = readme_rows(V4L2SIM_README);
    ASSERT_FALSE(found.empty()) << "no settings rows in " << V4L2SIM_README;
    EXPECT_EQ(joined(found), joined(expected)) << "the rows README.md's settings tables should have:\n"
                                               << joined(expected);
}

TEST(SettingsReadme, LibraryTakesExactlyTheTablesKeys)
{
    std::vector<std::string_view> keys;
    for (const SettingInfo& s : table::settings) keys.push_back(s.key);
    EXPECT_EQ(v4l2sim::setting_keys(), keys);
}

TEST(SettingsReadme, EveryFaultSaysWhereItActs)
{
    for (const SettingInfo& s : table::settings) {
        EXPECT_FALSE(s.key.empty() || s.value.empty() || s.meaning.empty()) << s.key;
        EXPECT_EQ(s.group == SettingInfo::Group::fault, !s.where.empty()) << s.key;
    }
}

}  // namespace
