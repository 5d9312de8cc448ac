/* The binary layout that the target's framework and capture driver expect:
 * the instance record and the records the plugin shares with the host, the
 * V4L2 buffer records and their request numbers, and the one time_t that this
 * test, the host stand-in and the plugin all compile with. */
#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include "guarded_timeval.h"
#include "krov5x6vcapsrc.h"

#if defined(__arm__)

TEST(TargetLayout, InstanceRecordIs384BytesAfterA220ByteBaseRecord)
{
    EXPECT_EQ(sizeof(V5x6VcapSrc), 384u);
    EXPECT_EQ(alignof(V5x6VcapSrc), 8u) << "the 64-bit last_pts sets the record's alignment";
    EXPECT_EQ(sizeof(KroBaseSrc), 220u);
    EXPECT_EQ(offsetof(V5x6VcapSrc, base), 0u);
}

TEST(TargetLayout, FieldsSitAtTheirTargetOffsets)
{
    struct Field {
        const char* name;
        size_t offset;
        size_t expected;
    };
    // Fields around the places where widths and alignment decide the layout:
    // the first plugin field, the two-word first_ts, the 64-bit last_pts,
    // the byte flags and the last field.
    const Field fields[] = {
        {"device", offsetof(V5x6VcapSrc, device), 220},
        {"fd", offsetof(V5x6VcapSrc, fd), 236},
        {"descs", offsetof(V5x6VcapSrc, descs), 252},
        {"channel", offsetof(V5x6VcapSrc, channel), 284},
        {"first_ts", offsetof(V5x6VcapSrc, first_ts), 288},
        {"last_pts", offsetof(V5x6VcapSrc, last_pts), 296},
        {"isp_id", offsetof(V5x6VcapSrc, isp_id), 304},
        {"media", offsetof(V5x6VcapSrc, media), 320},
        {"ion_fd", offsetof(V5x6VcapSrc, ion_fd), 332},
        {"useisp", offsetof(V5x6VcapSrc, useisp), 348},
        {"raw_bayer", offsetof(V5x6VcapSrc, raw_bayer), 352},
        {"isp_update_pending", offsetof(V5x6VcapSrc, isp_update_pending), 353},
        {"isp_ini", offsetof(V5x6VcapSrc, isp_ini), 356},
        {"opd_tune", offsetof(V5x6VcapSrc, opd_tune), 372},
        {"ae_data", offsetof(V5x6VcapSrc, ae_data), 376},
    };
    for (const Field& field : fields)
        EXPECT_EQ(field.offset, field.expected) << field.name;
}

TEST(TargetLayout, TimeIsTheCLibrarysDefault32Bits)
{
    EXPECT_EQ(sizeof(time_t), 4u);
    EXPECT_EQ(sizeof(struct timeval), 8u);
    EXPECT_EQ(offsetof(struct timeval, tv_usec), 4u);
}

TEST(TargetLayout, V4l2BufferRecordsAndTheirRequestNumbers)
{
    // The buffer requests carry a timeval, so their numbers change with time_t.
    EXPECT_EQ(sizeof(struct v4l2_buffer), 68u);
    EXPECT_EQ(sizeof(struct v4l2_plane), 60u);
    EXPECT_EQ(static_cast<uint32_t>(VIDIOC_QUERYBUF), 0xc0445609u);
    EXPECT_EQ(static_cast<uint32_t>(VIDIOC_QBUF), 0xc044560fu);
    EXPECT_EQ(static_cast<uint32_t>(VIDIOC_DQBUF), 0xc0445611u);
}

TEST(TargetLayout, RecordsSharedWithTheHostAndTheIspLibrary)
{
    EXPECT_EQ(sizeof(KroPluginDesc), 16u);
    EXPECT_EQ(offsetof(KroPluginDesc, instance_size), 8u);
    EXPECT_EQ(sizeof(V5x6VcapSlot), 96u) << "8 addresses, 8 handles, 8 lengths of 4 bytes";
    EXPECT_EQ(sizeof(struct isp_video_device), 248u);
    EXPECT_EQ(offsetof(struct isp_video_device, media), 244u);
    EXPECT_EQ(offsetof(struct media_entity, fd), 304u);
}

#endif // __arm__

// The host stand-in is built separately from this test; a different time_t
// there would make it read other words than the ones written here.
TEST(TimeAgreement, HostLibraryReadsThisBuildsTimeval)
{
    GuardedTimeval first = make_timeval(5, 250000);
    GuardedTimeval later = make_timeval(7, 100000);
    GuardedTimeval span = make_timeval(0, 0);

    EXPECT_EQ(QRT_TimevalDiff(&first.tv, &later.tv, &span.tv), 1850000);
    EXPECT_EQ(span.tv.tv_sec, 1);
    EXPECT_EQ(span.tv.tv_usec, 850000);
    EXPECT_EQ(span.spill[0], kTimevalGuard) << "the host wrote beyond this build's timeval";
}
