/*
 * The AE statistics a running channel gives per call: a block whose words
 * are a pattern of channel and sequence number, so a test can tell a block
 * from another channel's or a stale one.
 */
#include "state.h"

#include <cstring>

namespace ispsim::detail {
namespace {

// A 32-bit mix of channel, sequence number and word index: the AE pattern.
// The channel takes part so that a block of one channel never passes for
// another's.
uint32_t ae_word(uint32_t channel, uint32_t sequence, uint32_t index)
{
    uint32_t x = sequence * 0x9E3779B1u + index * 0x85EBCA77u + channel * 0xC2B2AE3Du + 0x27D4EB2Fu;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

void fill_ae_block(uint32_t* words, int channel, uint32_t sequence)
{
    words[0] = kAeMagic;
    words[1] = static_cast<uint32_t>(channel);
    words[2] = sequence;
    for (int i = kAeHeaderWords; i < kAeWords; ++i)
        words[i] = ae_word(static_cast<uint32_t>(channel), sequence, static_cast<uint32_t>(i));
}

} // namespace
} // namespace ispsim::detail

namespace ispsim {

using namespace detail;

std::optional<AeBlock> parse_ae_block(const void* block)
{
    if (!block)
        return std::nullopt;
    uint32_t words[kAeWords];
    memcpy(words, block, sizeof(words));
    if (words[0] != kAeMagic || !valid_channel(static_cast<int>(words[1])))
        return std::nullopt;
    uint32_t expected[kAeWords];
    fill_ae_block(expected, static_cast<int>(words[1]), words[2]);
    if (memcmp(words, expected, sizeof(words)) != 0)
        return std::nullopt;
    return AeBlock{static_cast<int>(words[1]), words[2]};
}

uint32_t last_ae_sequence()
{
    return with_state([](State& s) { return s.ae_sequence; });
}

} // namespace ispsim

// ---- the library's C interface ------------------------------------------------------

using namespace ispsim;
using namespace ispsim::detail;

extern "C" {

int isp_get_ae_data(int isp_id, void* data)
{
    return answer({.call = Call::isp_get_ae_data, .channel = isp_id, .object = address_of(data)}, [=](State& s) {
        if (!valid_channel(isp_id) || s.channels[isp_id] != ChannelState::running || !data)
            return -1;
        uint32_t words[kAeWords];
        fill_ae_block(words, isp_id, ++s.ae_sequence);
        memcpy(data, words, sizeof(words));
        return 0;
    });
}

} // extern "C"
