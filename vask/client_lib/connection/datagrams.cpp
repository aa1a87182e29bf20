#include "vask/client_lib/connection/datagrams.h"

// g++ 12 misreads the allocation of Asio coroutine frames (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vask/client_lib/connection/shared.h"
#include "vask/client_lib/connection/worker.h"
#include "vask/client_lib/downstream.h"
#include "vask/common/log.h"

namespace vask::client_lib::downstream {

namespace {

class HeaderReader {
public:
    explicit HeaderReader(std::span<const std::uint8_t> data) : data_(data) {}

    // A QUIC variable-length integer (RFC 9000): 1, 2, 4 or 8 bytes, the length in the first two bits.
    std::optional<std::uint64_t> varint() {
        if (pos_ >= data_.size()) return std::nullopt;
        const std::size_t length = std::size_t{1} << (data_[pos_] >> 6);
        if (data_.size() - pos_ < length) return std::nullopt;
        std::uint64_t value = data_[pos_] & 0x3f;
        for (std::size_t i = 1; i < length; ++i) value = (value << 8) | data_[pos_ + i];
        pos_ += length;
        return value;
    }

    // A MessagePack array header's element count.
    std::optional<std::uint32_t> array_header() {
        if (pos_ >= data_.size()) return std::nullopt;
        const std::uint8_t marker = data_[pos_++];
        if ((marker & 0xf0) == 0x90) return marker & 0x0f;
        if (marker == 0xdc) return be(2);
        if (marker == 0xdd) return be(4);
        return std::nullopt;
    }

    // A MessagePack integer of any encoding, if it lies in [0, max].
    std::optional<std::uint64_t> uint_at_most(std::uint64_t max) {
        if (pos_ >= data_.size()) return std::nullopt;
        const std::uint8_t marker = data_[pos_++];
        std::optional<std::uint64_t> value;
        if (marker <= 0x7f) {
            value = marker;
        } else if (marker >= 0xe0) {
            return std::nullopt;  // negative fixint
        } else {
            switch (marker) {
                case 0xcc: value = be(1); break;
                case 0xcd: value = be(2); break;
                case 0xce: value = be(4); break;
                case 0xcf: value = be(8); break;
                case 0xd0: value = signed_be(1); break;
                case 0xd1: value = signed_be(2); break;
                case 0xd2: value = signed_be(4); break;
                case 0xd3: value = signed_be(8); break;
                default: return std::nullopt;
            }
        }
        if (!value || *value > max) return std::nullopt;
        return value;
    }

private:
    std::optional<std::uint64_t> be(std::size_t n) {
        if (data_.size() - pos_ < n) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
        pos_ += n;
        return v;
    }
    // A signed integer: its value when it is not negative.
    std::optional<std::uint64_t> signed_be(std::size_t n) {
        if (data_.size() - pos_ < n) return std::nullopt;
        if (data_[pos_] & 0x80) return std::nullopt;
        return be(n);
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace

namespace {

// The form every encoder writes: a one-byte session id 0, a fixarray, a positive fixint kind and a fixarray of
// ids each a positive fixint or a uint16. None when the datagram has another form (the general reader decides).
std::optional<MediaIds> parse_common_form(std::span<const std::uint8_t> d) {
    if (d.size() < 4 || d[0] != 0x00 || (d[1] & 0xf0) != 0x90 || (d[1] & 0x0f) < 2 || d[2] > 0x7f ||
        (d[3] & 0xf0) != 0x90 || (d[3] & 0x0f) > 4) {
        return std::nullopt;
    }
    MediaIds ids;
    ids.count = d[3] & 0x0f;
    std::size_t pos = 4;
    for (std::uint8_t i = 0; i < ids.count; ++i) {
        if (pos >= d.size()) return std::nullopt;
        const std::uint8_t marker = d[pos];
        if (marker <= 0x7f) {
            ids.ids[i] = marker;
            pos += 1;
        } else if (marker == 0xcd && d.size() - pos >= 3) {
            ids.ids[i] = static_cast<std::uint16_t>((d[pos + 1] << 8) | d[pos + 2]);
            pos += 3;
        } else {
            return std::nullopt;
        }
    }
    return ids;
}

}  // namespace

std::optional<MediaIds> parse_datagram_header(std::span<const std::uint8_t> datagram) {
    if (auto common = parse_common_form(datagram)) return common;
    return parse_datagram_header_general(datagram);
}

std::optional<MediaIds> parse_datagram_header_general(std::span<const std::uint8_t> datagram) {
    HeaderReader r(datagram);
    auto session = r.varint();
    if (!session || *session != 0) return std::nullopt;
    auto elements = r.array_header();
    if (!elements || *elements < 2) return std::nullopt;
    if (!r.uint_at_most(0xff)) return std::nullopt;  // the kind, not looked at here
    auto count = r.array_header();
    if (!count || *count > 4) return std::nullopt;
    MediaIds ids;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto id = r.uint_at_most(0xffff);
        if (!id) return std::nullopt;
        ids.ids[i] = static_cast<std::uint16_t>(*id);
    }
    ids.count = static_cast<std::uint8_t>(*count);
    return ids;
}

std::size_t route_datagram(const DownstreamSink& sink, const ConnectionShared& shared,
                           const vask::common::Bytes& datagram) {
    auto ids = parse_datagram_header(datagram.span());
    if (!ids) {
        KAVO_LOG(Warn, worker::log_target, "received datagram with invalid header fragment");
        return 0;
    }
    // Every id looked up under one taking of the table's lock; the sink is called after it is released.
    std::array<std::optional<std::pair<RoomHandle, std::uint64_t>>, 4> sources;
    shared.media_sources.find_each(ids->span(), sources);
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < ids->count; ++i) {
        const std::uint16_t media_id = ids->ids[i];
        auto& source = sources[i];
        if (!source) {
            KAVO_LOG(Warn, worker::log_target, "no media source for media_id " + std::to_string(media_id));
            continue;
        }
        sink.deliver(DownstreamEvent{
            DownstreamEvent::Datagram{media_id, source->second, std::move(source->first), datagram}});
        ++delivered;
    }
    return delivered;
}

asio::awaitable<void> run_datagrams(std::shared_ptr<DownstreamSink> sink, std::shared_ptr<ConnectionShared> shared,
                                    quic::Connection connection) {
    auto executor = co_await asio::this_coro::executor;
    std::size_t in_a_row = 0;
    for (;;) {
        auto datagram = co_await connection.read_datagram();
        if (!datagram.ok()) co_return;  // the connection has ended
        route_datagram(*sink, *shared, *datagram);
        if (++in_a_row == datagram_batch) {
            in_a_row = 0;
            // Queued datagrams complete a read without waiting: let the other tasks of the thread run.
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
}

}  // namespace vask::client_lib::downstream
