/* Key/value structures: the typed getters, putvar1 and its log. */
#include <cstring>

#include "host_fixture.h"

namespace {

// Gives each test a fresh structure holding one string, one unsigned and one signed integer and
// two bools, and frees it afterwards. The tests work on it from two sides: the kro_ functions,
// which report failure through a non-zero status or a null pointer, and the krohost:: functions,
// which prepare the structure and inspect what it holds.
class StructureTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        s = krohost::structure_new("format");
        krohost::structure_set_string(s, "device", "/dev/video3");
        krohost::structure_set_uint32(s, "width", 640);
        // The negative value matters: read through the unsigned getter, -1 has to come back as
        // 0xffffffff.
        krohost::structure_set_int32(s, "input", -1);
        krohost::structure_set_bool(s, "useisp", true);
        krohost::structure_set_bool(s, "ae", false);
    }
    void TearDown() override
    {
        // Teardown mirrors SetUp: the structure goes first, then the base fixture it was created
        // under.
        krohost::structure_free(s);
        HostTest::TearDown();
    }
    KroStructure* s = nullptr;
};

struct IntegerCase {
    const char* key;
    bool found;
    uint32_t bits;   // what the lookup writes, as unsigned bits
};

// Every key is read through both getters, because the stored signedness must not matter: "width"
// was stored unsigned and also reads as a signed 640, while "input" was stored signed and also
// reads as unsigned bits.
TEST_F(StructureTest, IntegerGettersAcceptEitherIntegerType)
{
    const IntegerCase cases[] = {
        {"width", true, 640},
        {"input", true, 0xffffffffu},
        {"useisp", false, 0},   // a bool is not an integer
        {"device", false, 0},
        {"missing", false, 0},
    };
    for (const IntegerCase& c : cases) {
        // No entry holds 12345, so a failed lookup that still wrote to its output would be
        // noticed.
        uint32_t u = 12345;
        int32_t i = 12345;
        const int ru = kro_structure_getvar_uint32(s, c.key, &u);
        const int ri = kro_structure_getvar_int32(s, c.key, &i);
        if (c.found) {
            EXPECT_EQ(ru, 0) << c.key;
            EXPECT_EQ(ri, 0) << c.key;
            EXPECT_EQ(u, c.bits) << c.key;
            EXPECT_EQ(static_cast<uint32_t>(i), c.bits) << c.key;
        } else {
            EXPECT_NE(ru, 0) << c.key;
            EXPECT_NE(ri, 0) << c.key;
            EXPECT_EQ(u, 12345u) << c.key << ": nothing written when absent";
            EXPECT_EQ(i, 12345) << c.key;
        }
    }
}

TEST_F(StructureTest, BoolAndStringGettersWantTheirOwnType)
{
    // 7 is neither 0 nor 1, so the 1 read back must have been written by the getter.
    uint8_t flag = 7;
    EXPECT_EQ(kro_structure_getvar_bool(s, "useisp", &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(kro_structure_getvar_bool(s, "ae", &flag), 0);
    EXPECT_EQ(flag, 0);
    // Set back to 7 because the last read left 0, which would hide a failed getter that writes 0.
    flag = 7;
    for (const char* key : {"width", "device", "missing"}) {
        EXPECT_NE(kro_structure_getvar_bool(s, key, &flag), 0) << key;
        EXPECT_EQ(flag, 7) << key;
    }

    const char* device = kro_structure_getvar_string(s, "device");
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(device, "/dev/video3");
    for (const char* key : {"width", "useisp", "missing"})
        EXPECT_EQ(kro_structure_getvar_string(s, key), nullptr) << key;
    // The text outlives later changes to other keys.
    for (int i = 0; i < 100; ++i)
        krohost::structure_set_int32(s, "key" + std::to_string(i), i);
    // Reads through the pointer obtained before the 100 insertions, without a new lookup, so text
    // that moved as the structure grew would not pass.
    EXPECT_STREQ(device, "/dev/video3");
}

// One argument is null at a time and the rest are valid, so each refusal has a single cause. The
// string getter has no status and answers with null instead.
TEST_F(StructureTest, NullArgumentsAreRefused)
{
    uint32_t u = 0;
    EXPECT_NE(kro_structure_getvar_uint32(nullptr, "width", &u), 0);
    EXPECT_NE(kro_structure_getvar_uint32(s, nullptr, &u), 0);
    EXPECT_NE(kro_structure_getvar_uint32(s, "width", nullptr), 0);
    EXPECT_EQ(kro_structure_getvar_string(nullptr, "device"), nullptr);
    EXPECT_NE(kro_structure_putvar1(KRO_TYPE_INT32, nullptr, "width", 4, 1), 0);
}

TEST_F(StructureTest, PutStoresInt32AndLogsKeysInOrder)
{
    EXPECT_EQ(kro_structure_putvar1(KRO_TYPE_INT32, s, "width", 4, 1280), 0);
    EXPECT_EQ(kro_structure_putvar1(KRO_TYPE_INT32, s, "exposure", 4, -20), 0);
    EXPECT_EQ(kro_structure_putvar1(KRO_TYPE_INT32, s, "width", 4, 1920), 0);

    // The fixture stored "width" as uint32, so a put replaces the type of an entry as well as its
    // value.
    EXPECT_EQ(krohost::structure_type(s, "width"), krohost::ValueType::int32);
    EXPECT_EQ(krohost::structure_int32(s, "width"), 1920);
    EXPECT_EQ(krohost::structure_int32(s, "exposure"), -20);
    int32_t value = 0;
    EXPECT_EQ(kro_structure_getvar_int32(s, "exposure", &value), 0);
    EXPECT_EQ(value, -20);
    // The log has one entry per successful put, in call order; the second put of "width" is
    // neither merged with the first nor moved.
    EXPECT_EQ(krohost::structure_put_log(s), (std::vector<std::string>{"width", "exposure", "width"}));

    krohost::structure_clear_put_log(s);
    EXPECT_TRUE(krohost::structure_put_log(s).empty());
}

TEST_F(StructureTest, PutOfOtherTypeOrSizeStoresNothing)
{
    // The first call differs only in its type code, the second only in its size, 8 instead of 4.
    EXPECT_NE(kro_structure_putvar1(2, s, "gain", 4, 5), 0);
    EXPECT_NE(kro_structure_putvar1(KRO_TYPE_INT32, s, "gain", 8, 5), 0);
    // The fixture never sets "gain", so finding it here could only mean that a refused put had
    // stored something.
    EXPECT_FALSE(krohost::structure_has(s, "gain"));
    EXPECT_TRUE(krohost::structure_put_log(s).empty());
}

TEST_F(StructureTest, TestApiReadsBackExactTypes)
{
    EXPECT_EQ(krohost::structure_string(s, "device"), "/dev/video3");
    EXPECT_EQ(krohost::structure_uint32(s, "width"), 640u);
    // Unlike the kro_ getters, this side does not convert: "width" is uint32, so asking for an
    // int32 gives nothing although 640 would fit.
    EXPECT_EQ(krohost::structure_int32(s, "width"), std::nullopt);
    EXPECT_EQ(krohost::structure_bool(s, "useisp"), true);
    EXPECT_EQ(krohost::structure_type(s, "missing"), krohost::ValueType::none);
    // Keys come back sorted, not in insertion order: "device" was set first and "ae" last.
    EXPECT_EQ(krohost::structure_keys(s),
              (std::vector<std::string>{"ae", "device", "input", "useisp", "width"}));
    krohost::structure_remove(s, "width");
    EXPECT_FALSE(krohost::structure_has(s, "width"));
    EXPECT_TRUE(krohost::structure_put_log(s).empty()) << "setters are not puts";
}

TEST_F(StructureTest, OwnedStructureIsCountedAndFreed)
{
    // The count is compared with a starting value, so structures that are already alive do not
    // disturb the result.
    const long before = krohost::live_counts().structures;
    {
        // The inner scope ends the owner's life, which has to bring the count back down without an
        // explicit free.
        krohost::StructurePtr owned = krohost::make_structure();
        EXPECT_EQ(krohost::live_counts().structures, before + 1);
    }
    EXPECT_EQ(krohost::live_counts().structures, before);
}

} // namespace
