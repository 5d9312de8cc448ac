/* The utility library: tagged memory, allocation failures, files, lists,
 * sleeping, time differences and FourCC text. */
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "host_fixture.h"

namespace {

using QrtTest = HostTest;

// Only the size and the function name vary between callers. The name matters because failure plans
// pick calls by it.
void* tagged_malloc(size_t size, const char* function)
{
    return QRT_Malloc(size, 0, -1, "qrt_test", 7, function);
}

// A zero-size request still gives a real block that must be freed. It counts as a live block but
// adds no bytes.
TEST_F(QrtTest, ZeroSizeBlocksAreDistinctAndCounted)
{
    std::set<void*> blocks;
    for (int i = 0; i < 4; ++i) {
        void* block = tagged_malloc(0, "zero");
        ASSERT_NE(block, nullptr);
        // The set drops duplicates, so a size of 5 at the end proves that all addresses differ.
        blocks.insert(block);
    }
    // Zero elements of 16 bytes: the product is what counts, so calloc behaves like malloc(0)
    // here.
    void* zero_calloc = QRT_Calloc(0, 16, 0, "qrt_test", 8, "zero");
    ASSERT_NE(zero_calloc, nullptr);
    blocks.insert(zero_calloc);
    EXPECT_EQ(blocks.size(), 5u);
    EXPECT_EQ(krohost::live_counts().blocks, baseline_.blocks + 5);
    EXPECT_EQ(krohost::live_counts().bytes, baseline_.bytes);
    for (void* block : blocks)
        QRT_Free(block, 0);
}

// Every live block remembers its size, tag, file, line and function, so that a leak can be traced
// to the call that made it.
TEST_F(QrtTest, LiveBlocksNameWhereTheyCameFrom)
{
    void* block = QRT_Malloc(100, 0, -1, "krov5x6vcapsrc", 42, "v5x6vcapsrc_init_mmap");
    auto* zeroed = static_cast<unsigned char*>(QRT_Calloc(10, 4, 0, "krov5x6vcapsrc", 43, "v5x6vcapsrc_init_lists"));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(zeroed[i], 0) << i;
    // 100 bytes from malloc plus 10 * 4 from calloc.
    EXPECT_EQ(krohost::live_counts().bytes, baseline_.bytes + 140);

    bool found = false;
    // Other blocks may be live as well, so the search goes by address and does not rely on any
    // order.
    for (const krohost::BlockInfo& info : krohost::live_blocks())
        if (info.address == block) {
            found = true;
            EXPECT_EQ(info.size, 100u);
            EXPECT_EQ(info.tag, -1);
            EXPECT_EQ(info.file, "krov5x6vcapsrc");
            EXPECT_EQ(info.line, 42);
            EXPECT_EQ(info.function, "v5x6vcapsrc_init_mmap");
        }
    EXPECT_TRUE(found);
    const std::string report = krohost::leak_report();
    // The report is what TearDown prints on a leak, so it has to carry both the size and the place
    // of origin.
    EXPECT_NE(report.find("100 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("krov5x6vcapsrc:43 v5x6vcapsrc_init_lists"), std::string::npos) << report;

    QRT_Free(block, 0);
    QRT_Free(zeroed, 0);
    // Freeing null is accepted, which failure_pattern relies on for its failed calls.
    QRT_Free(nullptr, 0);
}

TEST_F(QrtTest, CallocOverflowGivesNull)
{
    // The product is about twice what size_t can hold, so the request must be refused instead of
    // wrapping to another size.
    EXPECT_EQ(QRT_Calloc(SIZE_MAX / 2, 4, 0, "qrt_test", 1, "overflow"), nullptr);
}

// Which of six calls from `function` fail under a plan.
std::string failure_pattern(const krohost::FailurePlan& plan, const char* function)
{
    // Setting a plan starts the counting, so the first character of the pattern stands for the
    // first call after it.
    krohost::fail_qrt_alloc(plan);
    std::string pattern;
    for (int i = 0; i < 6; ++i) {
        void* block = tagged_malloc(8, function);
        pattern += block ? '.' : 'X';
        // Each block is freed at once, so a pattern leaves nothing live whichever calls failed.
        QRT_Free(block, 0);
    }
    // Removes the plan before returning, so that the next case is not affected by it.
    krohost::clear_failures();
    return pattern;
}

// The first number is how many calls pass, the second how many then fail: after(2, 2) lets calls 1
// and 2 through, fails 3 and 4, and passes 5 and 6. Without a second number, after fails one call
// while in_function fails them all; -1 means no limit.
TEST_F(QrtTest, FailurePlansPickTheCallsThatFail)
{
    struct Case {
        krohost::FailurePlan plan;
        const char* function;
        const char* pattern;
    };
    const Case cases[] = {
        {krohost::FailurePlan::after(0), "any", "X....."},
        {krohost::FailurePlan::after(2), "any", "..X..."},
        {krohost::FailurePlan::after(2, 2), "any", "..XX.."},
        {krohost::FailurePlan::after(3, -1), "any", "...XXX"},
        {krohost::FailurePlan::in_function("v5x6vcapsrc_init_mmap"), "v5x6vcapsrc_init_mmap", "XXXXXX"},
        {krohost::FailurePlan::in_function("v5x6vcapsrc_init_mmap", 4, 1), "v5x6vcapsrc_init_mmap", "....X."},
        {krohost::FailurePlan::in_function("v5x6vcapsrc_init_mmap"), "other", "......"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure_pattern(c.plan, c.function), c.pattern)
            << "skip " << c.plan.skip << " count " << c.plan.count << " function '" << c.plan.function << "'";
}

// Calls from other functions neither fail nor use up the plan, and malloc and calloc share one
// count. Here the first matching call passes, the second fails, and the third passes because the
// plan is spent.
TEST_F(QrtTest, FunctionPlanCountsOnlyItsOwnCalls)
{
    krohost::fail_qrt_alloc(krohost::FailurePlan::in_function("target", 1, 1));
    void* a = tagged_malloc(4, "target");   // first matching call passes
    void* b = tagged_malloc(4, "other");
    void* c = QRT_Calloc(1, 4, 0, "qrt_test", 1, "target");   // second matching call fails
    void* d = tagged_malloc(4, "target");
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(krohost::injected_failures(), 1);
    // The failed calloc gave null and has nothing to free.
    for (void* block : {a, b, d})
        QRT_Free(block, 0);
}

using QrtDeathTest = HostTest;

// The host tracks live blocks, so the second free aborts with a message instead of corrupting the
// heap.
TEST_F(QrtDeathTest, FreeingABlockTwiceAborts)
{
    EXPECT_DEATH(
        {
            void* block = tagged_malloc(4, "twice");
            QRT_Free(block, 0);
            QRT_Free(block, 0);
        },
        "QRT_Free.*not a live QRT block");
}

// A file in the test's working directory (the build tree), removed afterwards.
class TempFile {
public:
    // The process id keeps test processes running side by side apart, and the counter separates
    // several files within one process.
    explicit TempFile(const std::string& contents)
        : path_("qrt_test_" + std::to_string(getpid()) + "_" + std::to_string(counter_++) + ".bin")
    {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
        ::close(fd);
    }
    // Removes the name only, which on Linux works even if a handle to the file is still open.
    ~TempFile() { ::unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    // Shared by all instances; inline allows the definition to stand inside the class.
    static inline int counter_ = 0;
    std::string path_;
};

// The contents run through all 256 byte values, zero included, so a reader that stops at a zero
// byte or changes line ends would be noticed.
TEST_F(QrtTest, FileIsReadWhole)
{
    std::string contents(5000, '\0');
    for (size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<char>(i * 7);
    TempFile file(contents);

    QrtFile* handle = QRT_FileOpen(file.path(), 2);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(krohost::live_counts().files, baseline_.files + 1);
    ASSERT_EQ(QRT_FileSize(handle), 5000);
    // 1000 bytes larger than the file and filled with a marker, so that a read past the end of the
    // data would show.
    std::string read_back(6000, 'x');
    EXPECT_EQ(QRT_FileRead(handle, read_back.data(), 6000), 5000) << "reads up to the end";
    EXPECT_EQ(read_back.substr(0, 5000), contents);
    // The first byte after the data still holds the marker: the read reports 5000 and writes no
    // more than that.
    EXPECT_EQ(read_back[5000], 'x');
    EXPECT_EQ(QRT_FileClose(handle), 0);
}

TEST_F(QrtTest, FileThatCannotBeOpenedGivesNull)
{
    TempFile file("abc");
    EXPECT_EQ(QRT_FileOpen("qrt_test_no_such_file", 2), nullptr);
    EXPECT_EQ(QRT_FileOpen(nullptr, 2), nullptr);
    EXPECT_EQ(QRT_FileOpen(file.path(), 1), nullptr) << "only mode 2 is known";
    // An empty file is not an error: it opens, gives a handle and has size 0, so callers must
    // check the size separately from the handle.
    QrtFile* empty_handle = QRT_FileOpen("/dev/null", 2);
    ASSERT_NE(empty_handle, nullptr);
    EXPECT_EQ(QRT_FileSize(empty_handle), 0);
    QRT_FileClose(empty_handle);
}

// Follows the list from head to tail and copies the ints out. Each node's data must point to an
// int that is still alive.
std::vector<int> list_values(QrtList* list)
{
    std::vector<int> values;
    for (QrtListNode* node = QRT_ListGetHead(list); node != nullptr; node = QRT_ListGetNext(list, node))
        values.push_back(*static_cast<int*>(node->data));
    return values;
}

// Removes a node from the middle, the head and the tail in turn, since each changes different
// links, and checks the order that is left.
TEST_F(QrtTest, ListKeepsTailOrderAndUnlinksAnywhere)
{
    int data[5] = {0, 1, 2, 3, 4};
    QrtList* list = QRT_ListCreate();
    EXPECT_EQ(QRT_ListGetHead(list), nullptr);
    QrtListNode* nodes[5];
    for (int i = 0; i < 5; ++i) {
        nodes[i] = QRT_List_Node_new_data(&data[i]);
        EXPECT_EQ(nodes[i]->data, &data[i]);
        ASSERT_EQ(QRT_ListAddTail(list, nodes[i]), 0);
    }
    EXPECT_EQ(list_values(list), (std::vector<int>{0, 1, 2, 3, 4}));

    EXPECT_EQ(QRT_ListDel(list, nodes[2]), 0);   // middle
    EXPECT_EQ(QRT_ListDel(list, nodes[0]), 0);   // head
    EXPECT_EQ(QRT_ListDel(list, nodes[4]), 0);   // tail
    EXPECT_EQ(list_values(list), (std::vector<int>{1, 3}));
    // A node that was taken out can be added again and goes to the end, not back to its old place:
    // 1, 3, 0.
    EXPECT_EQ(QRT_ListAddTail(list, nodes[0]), 0);
    EXPECT_EQ(list_values(list), (std::vector<int>{1, 3, 0}));

    // Asks for the head anew each time, because the node just handled has been deleted and its
    // links can no longer be followed.
    while (QrtListNode* node = QRT_ListGetHead(list)) {
        QRT_ListDel(list, node);
        QRT_List_Node_delete(node);
    }
    // These two are in no list, so the loop above did not reach them. Node 0 was added again and
    // is already deleted.
    QRT_List_Node_delete(nodes[2]);
    QRT_List_Node_delete(nodes[4]);
    QRT_ListDestroy(list);
}

// Walks the same steps the plugin takes when a node changes lists, and checks that the host does
// not count them as misuse.
TEST_F(QrtTest, NodeMovesBetweenListsAsThePluginDoesIt)
{
    int data[3] = {10, 11, 12};
    QrtList* free_list = QRT_ListCreate();
    QrtList* used_list = QRT_ListCreate();
    for (int& value : data)
        QRT_ListAddTail(free_list, QRT_List_Node_new_data(&value));

    // Unlink, clear both link words, append to the other list.
    for (int i = 0; i < 2; ++i) {
        QrtListNode* node = QRT_ListGetHead(free_list);
        // The node has to leave its first list before it joins the other; adding one that is still
        // linked is refused.
        ASSERT_EQ(QRT_ListDel(free_list, node), 0);
        // The host must accept a node whose link words the caller has cleared, and still append it
        // properly.
        node->prev = nullptr;
        node->next = nullptr;
        ASSERT_EQ(QRT_ListAddTail(used_list, node), 0);
    }
    EXPECT_EQ(list_values(free_list), (std::vector<int>{12}));
    EXPECT_EQ(list_values(used_list), (std::vector<int>{10, 11}));
    EXPECT_TRUE(krohost::misuse_reports().empty());

    for (QrtList* list : {used_list, free_list}) {
        while (QrtListNode* node = QRT_ListGetHead(list)) {
            QRT_ListDel(list, node);
            QRT_List_Node_delete(node);
        }
    }
    QRT_ListDestroy(free_list);
    QRT_ListDestroy(used_list);
}

// Deleting a node leaves the data to whoever made it, so the block is still live afterwards and
// must be freed by hand.
TEST_F(QrtTest, NodeDeleteNeverFreesItsData)
{
    void* block = tagged_malloc(16, "data");
    QrtListNode* node = QRT_List_Node_new_data(block);
    QRT_List_Node_delete(node);
    EXPECT_EQ(krohost::live_counts().blocks, baseline_.blocks + 1);
    QRT_Free(block, 0);
}

// A refused call changes neither list and leaves one report, so wrong use shows up without ending
// the test.
TEST_F(QrtTest, ListMisuseIsRefusedAndReported)
{
    int value = 1;
    QrtList* a = QRT_ListCreate();
    QrtList* b = QRT_ListCreate();
    QrtListNode* node = QRT_List_Node_new_data(&value);
    ASSERT_EQ(QRT_ListAddTail(a, node), 0);
    EXPECT_NE(QRT_ListAddTail(b, node), 0) << "already in a";
    EXPECT_NE(QRT_ListAddTail(a, node), 0) << "already in a";
    EXPECT_NE(QRT_ListDel(b, node), 0) << "not in b";
    EXPECT_EQ(list_values(a), (std::vector<int>{1}));
    EXPECT_EQ(QRT_ListGetHead(b), nullptr);
    // One report for each of the three refusals above.
    EXPECT_EQ(krohost::misuse_reports().size(), 3u);

    // Null lists and nodes are accepted.
    EXPECT_EQ(QRT_ListGetHead(nullptr), nullptr);
    // Null arguments fail but are not reported: the total checked further down rises only by the
    // one for the linked node.
    EXPECT_NE(QRT_ListDel(nullptr, node), 0);
    EXPECT_NE(QRT_ListDel(a, nullptr), 0);
    QRT_ListDestroy(nullptr);
    QRT_List_Node_delete(nullptr);

    QRT_List_Node_delete(node);   // still linked: unlinked first, reported
    EXPECT_EQ(QRT_ListGetHead(a), nullptr);
    EXPECT_EQ(krohost::misuse_reports().size(), 4u);
    QRT_ListDestroy(a);
    QRT_ListDestroy(b);
}

// Checks the returned microseconds and the timeval written to the third argument, which may also
// be null.
TEST_F(QrtTest, TimevalDiffCountsMicroseconds)
{
    struct Case {
        timeval first, later;
        int64_t microseconds;
        timeval scratch;
    };
    const Case cases[] = {
        {{1, 0}, {1, 0}, 0, {0, 0}},
        {{1, 0}, {2, 500}, 1000500, {1, 500}},
        {{1, 999999}, {2, 1}, 2, {0, 2}},          // borrow across a second
        {{5, 0}, {4, 999000}, -1000, {-1, 999000}}, // later before first
        {{0, 0}, {3000000, 0}, 3000000000000, {3000000, 0}},
    };
    for (Case c : cases) {
        // Starts with values no case expects, so a field the function fails to write is noticed.
        timeval scratch{77, 77};
        EXPECT_EQ(QRT_TimevalDiff(&c.first, &c.later, &scratch), c.microseconds);
        // The microsecond part stays from 0 to 999999 and the seconds carry the sign. For -1000
        // that gives -1 s and 999000 us, since -1000000 + 999000 = -1000.
        EXPECT_EQ(scratch.tv_sec, c.scratch.tv_sec) << c.microseconds;
        EXPECT_EQ(scratch.tv_usec, c.scratch.tv_usec) << c.microseconds;
        EXPECT_EQ(QRT_TimevalDiff(&c.first, &c.later, nullptr), c.microseconds);
    }
}

TEST_F(QrtTest, ThreadSleepCountsMilliseconds)
{
    const auto start = std::chrono::steady_clock::now();
    QRT_ThreadSleep(30);
    const auto slept = std::chrono::steady_clock::now() - start;
    // The two bounds together pin the unit: microseconds would end far too early, and seconds
    // would run far past the upper limit.
    EXPECT_GE(slept, std::chrono::milliseconds(30));
    EXPECT_LT(slept, std::chrono::milliseconds(1000));
}

// Bytes are read from the lowest up, and those that cannot be printed become dots. 0x0a41ff42
// gives 0x42 'B', 0xff '.', 0x41 'A' and 0x0a '.'.
TEST_F(QrtTest, FourCCTextIsFourPrintableCharacters)
{
    struct Case {
        uint32_t fourcc;
        const char* text;
    };
    const Case cases[] = {
        {0x3231564e, "NV12"},   // 'NV12', first character in the lowest byte
        {0x56595559, "YUYV"},
        {0, "...."},
        {0x0a41ff42, "B.A."},
    };
    for (const Case& c : cases) {
        // Filled with question marks, so the comparison fails unless the function also writes the
        // end of the string into the fifth byte.
        char text[5] = {'?', '?', '?', '?', '?'};
        EXPECT_EQ(QRT_FourCC_String(c.fourcc, text), text);
        EXPECT_STREQ(text, c.text);
        EXPECT_STREQ(QRT_FourCC_String(c.fourcc, nullptr), c.text);
    }
    // Without a destination each thread gets its own text.
    const char* mine = QRT_FourCC_String(0x3231564e, nullptr);
    // A std::string takes a copy inside the thread, because the text returned there belongs to
    // that thread and may not be read once it has ended.
    std::string theirs;
    std::thread([&] { theirs = QRT_FourCC_String(0x56595559, nullptr); }).join();
    // Read after the other thread's call, so the first text must not have been overwritten by it.
    EXPECT_STREQ(mine, "NV12");
    EXPECT_EQ(theirs, "YUYV");
}

} // namespace
