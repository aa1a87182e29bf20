#include "vask/common/protocol/records.h"

#include "vask/common/msgpack_writer.h"
#include "vask/common/protocol/buffered_value.h"

namespace vask::common::protocol {

namespace mp = vask::common::msgpack;

// ---- Position ----

void Position::encode(BytesMut& out) const {
    mp::write_array_header(out, z ? 3 : 2);
    mp::write_f32(out, x);
    mp::write_f32(out, y);
    if (z) mp::write_f32(out, *z);
}

namespace {

std::optional<Position> position_of(const BufferedValue& v, std::size_t len) {
    if (v.kind() != BufferedValue::Kind::Seq || v.size() != len) return std::nullopt;
    float c[3] = {0, 0, 0};
    auto it = v.items();
    for (std::size_t k = 0; k < len; ++k) {
        auto f = buffered_f32(it.next());
        if (!f) return std::nullopt;
        c[k] = *f;
    }
    Position p{c[0], c[1], std::nullopt};
    if (len == 3) p.z = c[2];
    return p;
}

}  // namespace

DecodeResult<Position> Position::from_buffered(const BufferedValue& v) {
    if (auto p = position_of(v, 2)) return *p;
    if (auto p = position_of(v, 3)) return *p;
    return fail(no_match("Position"));
}

DecodeResult<Position> Position::deserialize(Reader& r) {
    auto v = BufferedValue::read(r);
    if (!v) return fail(std::move(v).error());
    return from_buffered(*v);
}

DecodeResult<Position> Position::decode(std::span<const std::uint8_t> body, DecodeOptions options) {
    Reader r(body, options);
    return deserialize(r);
}

}  // namespace vask::common::protocol
