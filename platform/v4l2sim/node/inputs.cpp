/*
 * The node's inputs: ENUMINPUT, G_INPUT and S_INPUT.
 */
#include "node/node.h"

#include <cerrno>

namespace v4l2sim {

using namespace detail;

Result Device::Impl::do_enuminput(v4l2_input& in)
{
    if (in.index >= cfg.inputs) return Result::fail(EINVAL);
    const uint32_t index = in.index;
    std::memset(&in, 0, sizeof in);
    in.index = index;
    copy_text(in.name, "Camera " + std::to_string(index));
    in.type = V4L2_INPUT_TYPE_CAMERA;
    return Result::ok();
}

Result Device::Impl::do_g_input(int& index)
{
    index = static_cast<int>(input);
    return Result::ok();
}

Result Device::Impl::do_s_input(int& request)
{
    const uint32_t index = static_cast<uint32_t>(request);
    if (index >= cfg.inputs) return Result::fail(EINVAL);
    if (!buffers.empty()) return Result::fail(EBUSY);
    input = index;
    return Result::ok();
}

}  // namespace v4l2sim
