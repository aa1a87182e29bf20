// link: vask_common_session vask_common_h3
// Feeds arbitrary bytes, split into chunks at positions the input chooses, to the HTTP/3 frame decoder and
// decodes frames until the bytes run out; checks the reader never moves backwards or past the data, that an
// incomplete frame asks for more than it was given, and that encoding a decoded frame decodes back to it.
#include <cstdint>
#include <cstdlib>

#include "vask/common/net/h3/frame.h"

using namespace vask::common;
using namespace vask::common::h3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size.
    std::size_t chunk = (data[0] % 16) + 1;
    ++data;
    --size;
    BufferChain chain;
    for (std::size_t i = 0; i < size; i += chunk) {
        std::size_t n = size - i < chunk ? size - i : chunk;
        chain.append(Bytes::copy_from(std::span(data + i, n)));
    }
    for (;;) {
        auto reader = chain.reader();
        std::uint64_t before = reader.remaining();
        if (before == 0) break;
        auto frame = Frame::decode(reader);
        if (reader.position() > before) std::abort();
        if (!frame.ok()) {
            const auto& e = frame.error();
            (void)e.to_string();
            (void)e.debug_string();
            if (e.kind == FrameError::Kind::Incomplete) {
                if (e.value <= before) std::abort();
                break;
            }
            if (e.kind != FrameError::Kind::UnknownFrame) break;
            chain.consume(reader.position());
            continue;
        }
        (void)frame->debug_string();
        // Re-encoding gives a frame that decodes to the same thing.
        BytesMut again;
        frame->encode(again);
        BufferChain c2;
        c2.append(Bytes(BytesMut(again)));
        auto r2 = c2.reader();
        auto back = Frame::decode(r2);
        if (!back.ok() || back->kind != frame->kind) std::abort();
        if (frame->kind == Frame::Kind::Settings && !(back->settings == frame->settings)) std::abort();
        if (frame->kind == Frame::Kind::Data && !(back->payload == frame->payload)) std::abort();
        if (frame->kind == Frame::Kind::Headers && (!(back->header->pseudo == frame->header->pseudo) ||
                                                     !(back->header->headers == frame->header->headers))) {
            std::abort();
        }
        if (frame->kind == Frame::Kind::Reserved && (back->type != frame->type || !(back->payload == frame->payload))) {
            std::abort();
        }
        if (frame->kind == Frame::Kind::WebTransport && back->session_id != frame->session_id) std::abort();
        if (reader.position() == 0) std::abort();
        chain.consume(reader.position());
    }
    return 0;
}
