/*
 * The fuzz target's runs in an ordinary test program: the hand-written
 * scenarios with what each must show, and every input of the seed corpus
 * (plus KRO_FUZZ_CORPUS, a directory of inputs a fuzzing session found).
 * With --write-corpus DIR it writes the scenarios as corpus files instead;
 * with --run FILE... it runs those inputs and reports each.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "scenarios.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ScenarioTest : public ::testing::TestWithParam<fuzzdrive::Scenario> {};

TEST_P(ScenarioTest, EndsCleanlyAndShowsItsPath)
{
    const fuzzdrive::Outcome outcome = fuzzdrive::run(GetParam().script.bytes());
    EXPECT_EQ(outcome.problems, "");
    EXPECT_EQ(GetParam().expect(outcome), "");
}

INSTANTIATE_TEST_SUITE_P(Hostile, ScenarioTest, ::testing::ValuesIn(fuzzdrive::scenarios()),
                         [](const auto& info) { return info.param.name; });

std::vector<fs::path> corpus_files()
{
    std::vector<fs::path> files;
    std::vector<fs::path> dirs{KRO_FUZZ_SEED_CORPUS};
    if (const char* extra = std::getenv("KRO_FUZZ_CORPUS"))
        dirs.emplace_back(extra);
    for (const fs::path& dir : dirs) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir, error))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(SeedCorpus, EveryInputEndsCleanly)
{
    const std::vector<fs::path> files = corpus_files();
    ASSERT_GE(files.size(), fuzzdrive::scenarios().size()) << "the seed corpus lacks scenarios: run --write-corpus";
    for (const fs::path& file : files) {
        const fuzzdrive::Outcome outcome = fuzzdrive::run(read_file(file));
        EXPECT_EQ(outcome.problems, "") << file;
    }
}

TEST(SeedCorpus, HoldsEveryScenarioAsWritten)
{
    for (const fuzzdrive::Scenario& scenario : fuzzdrive::scenarios()) {
        const fs::path file = fs::path(KRO_FUZZ_SEED_CORPUS) / scenario.name;
        EXPECT_EQ(read_file(file), scenario.script.bytes()) << file << " differs: run --write-corpus";
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--write-corpus") {
        for (const fuzzdrive::Scenario& scenario : fuzzdrive::scenarios()) {
            const std::vector<uint8_t> bytes = scenario.script.bytes();
            std::ofstream out(fs::path(argv[2]) / scenario.name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "--run") {
        // One input after another, each reported; the status says whether all ended cleanly.
        int failed = 0;
        for (int i = 2; i < argc; ++i) {
            const fuzzdrive::Outcome outcome = fuzzdrive::run(read_file(argv[i]));
            printf("%s: %d started, %d frames, %d failed creates%s%s", argv[i], outcome.started, outcome.frames,
                   outcome.null_frames, outcome.problems.empty() ? ", clean\n" : "\n", outcome.problems.c_str());
            failed += !outcome.problems.empty();
        }
        return failed ? 1 : 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
