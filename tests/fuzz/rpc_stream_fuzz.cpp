// link: vask_common_rpc vask_common_rpc_frame
// Feeds arbitrary bytes to the chunked RPC frame scanner of a stream, cut into chunks of random sizes (the first
// byte seeds them): every frame it returns must be the frame the whole-buffer decoder finds at the same place,
// byte for byte, and once the bytes are all fed nothing the whole-buffer decoder would give as a frame is left.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>

#include "vask/common/rpc/frame/reader.h"
#include "vask/common/rpc/stream.h"

using vask::common::Bytes;
using vask::common::make_queue;
using namespace vask::common::rpc;
namespace frames = vask::common::rpc::frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::minstd_rand chunk_sizes(data[0]);
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);

    auto [tx, rx] = make_queue<stream_detail::WriterItem>();
    RpcStream stream(vask::common::quic::RecvStream{}, RpcSender(std::move(tx)));
    std::size_t fed = 0;
    std::size_t taken = 0;  // bytes returned as frames
    bool too_large = false;
    while (fed < bytes.size() && !too_large) {
        // Mostly small chunks, now and then a large one.
        std::size_t n = chunk_sizes() % 8 == 0 ? 1 + chunk_sizes() % 1024 : 1 + chunk_sizes() % 16;
        n = std::min(n, bytes.size() - fed);
        vask::common::rpc::stream::add_chunk(stream, Bytes::copy_from(bytes.subspan(fed, n)));
        fed += n;
        for (;;) {
            auto next = vask::common::rpc::stream::take_buffered_message(stream);
            const auto whole = frames::complete_len(bytes.subspan(taken));
            if (!next.ok()) {
                // Refused as longer than a stream accepts: the whole buffer holds no frame of an accepted size here.
                if (whole.ok() && *whole <= max_frame_size) std::abort();
                too_large = true;
                break;
            }
            if (!next->has_value()) break;
            const Bytes& frame = **next;
            if (!whole.ok() || *whole != frame.size() || taken + frame.size() > fed) std::abort();
            if (std::memcmp(frame.data(), bytes.data() + taken, frame.size()) != 0) std::abort();
            auto in_place = frames::decode_message(bytes.subspan(taken, frame.size()));
            auto alone = frames::decode_message(frame.span());
            if (in_place.ok() != alone.ok()) std::abort();
            if (alone.ok() && alone->length != frame.size()) std::abort();
            taken += frame.size();
        }
    }
    if (!too_large) {
        const auto rest = bytes.subspan(taken);
        const auto whole = frames::complete_len(rest);
        if (whole.ok() && *whole <= rest.size()) std::abort();
    }
    return 0;
}
