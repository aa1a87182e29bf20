// link: vask_common_session vask_common_h3
// Feeds arbitrary bytes to the QPACK field-section decoder and the Huffman decoder; a section that decodes is
// encoded again and must decode to the same pseudo-headers and fields.
#include <cstdint>
#include <cstdlib>

#include "vask/common/net/h3/qpack/qpack.h"

using namespace vask::common;
using namespace vask::common::h3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qpack::huffman_decode(std::span(data, size));

    BufferChain chain;
    std::size_t half = size / 2;
    chain.append(Bytes::copy_from(std::span(data, half)));
    chain.append(Bytes::copy_from(std::span(data + half, size - half)));
    auto reader = chain.reader();
    qpack::Reader limited(reader, size);
    auto section = qpack::decode_field_section(limited);
    if (limited.remaining() > size) std::abort();
    if (!section.ok()) {
        (void)section.error().to_string();
        return 0;
    }
    if (limited.remaining() != 0) std::abort();
    BytesMut encoded;
    qpack::encode_field_section(section->pseudo, section->headers, encoded);
    BufferChain c2;
    c2.append(Bytes(BytesMut(encoded)));
    auto r2 = c2.reader();
    qpack::Reader l2(r2, encoded.size());
    auto back = qpack::decode_field_section(l2);
    if (!back.ok()) std::abort();
    if (!(back->pseudo == section->pseudo) || !(back->headers == section->headers)) std::abort();
    return 0;
}
