// CipherFilter: RpcView to FrameView, TransformResult to FilterVerdict.
#include "kavo_voice/routing/cipher_filter.h"

namespace kavo_voice::routing {

namespace {

using vask::client_lib::FilterVerdict;
using vask::client_lib::RpcView;

// A view without an id gets 0, and the kind is carried over as its integer value.
uxo::crypto::FrameView frame_view(const RpcView& view) {
    uxo::crypto::FrameView frame;
    frame.kind = static_cast<std::uint32_t>(view.kind);
    frame.id = view.id.value_or(0);
    frame.method = view.method;
    frame.body = view.body;
    frame.decoded = view.decoded;
    return frame;
}

FilterVerdict verdict(uxo::crypto::TransformResult result) {
    switch (result.verdict()) {
        case uxo::crypto::TransformResult::Verdict::Unchanged: return FilterVerdict::unchanged();
        case uxo::crypto::TransformResult::Verdict::Rejected: return FilterVerdict::rejected();
        case uxo::crypto::TransformResult::Verdict::Replaced: {
            // The flag is read into a local first, because argument evaluation order is
            // unspecified and take_frame may move the frame out of the result.
            const bool rewritten = result.decoded_rewritten();
            return FilterVerdict::replaced(result.take_frame(), rewritten);
        }
    }
    // Any verdict outside the three handled ones rejects the frame.
    return FilterVerdict::rejected();
}

}  // namespace

// Both directions use the same view and verdict translation; only the transform that is called
// differs.
FilterVerdict CipherFilter::incoming(const RpcView& view) { return verdict(transforms_.incoming(frame_view(view))); }

FilterVerdict CipherFilter::outgoing(const RpcView& view) { return verdict(transforms_.outgoing(frame_view(view))); }

}  // namespace kavo_voice::routing
