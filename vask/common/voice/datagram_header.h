// The header of a voice datagram: a QUIC variable-length session id (always 0), then one MessagePack array whose
// first two elements are the kind and the media ids; the remaining elements (the voice packet, or the sealed bytes
// of an encrypted one) follow as they stand. One call splits a datagram into session id, element count, kind, media
// ids and the rest, and one writes a header: the audio encoder and decoder, the encryption and the datagram routing
// read and write a datagram's header through them and nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vask/common/msgpack/decode_error.h"
#include "vask/common/msgpack/writer.h"
#include "vask/common/result.h"

namespace vask::common::voice {

// Readers accept at most this many media ids.
inline constexpr std::size_t max_media_ids = 4;

// A parse failure: one message text.
struct DatagramError {
    std::string message;
};

// The media ids of one datagram, held inline.
class MediaIds {
public:
    MediaIds() = default;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint16_t operator[](std::size_t i) const { return ids_[i]; }
    const std::uint16_t* begin() const { return ids_.data(); }
    const std::uint16_t* end() const { return ids_.data() + size_; }
    std::span<const std::uint16_t> span() const { return {ids_.data(), size_}; }
    // Returns false when full.
    bool push_back(std::uint16_t id) {
        if (size_ == max_media_ids) return false;
        ids_[size_++] = id;
        return true;
    }

private:
    std::array<std::uint16_t, max_media_ids> ids_{};
    std::uint8_t size_ = 0;
};

struct DatagramHeader {
    std::uint64_t session_id = 0;
    std::uint64_t elements = 0;  // the array's element count, kind and media ids included
    std::uint8_t kind = 0;
    MediaIds media_ids;
    // The MessagePack array from its header to the end of the input (the datagram without its session id).
    std::span<const std::uint8_t> array;
    // The bytes after the media-id array: the remaining elements as they stand, to the end of the input.
    std::span<const std::uint8_t> rest;
};

// What a caller asks of the header beyond its form; each is checked as soon as the value is read.
struct HeaderRules {
    std::uint64_t min_elements = 2;    // fewer: "datagram contains too few fields"
    std::optional<std::uint8_t> kind;  // another kind: "unknown kind"
};

// Splits a whole datagram. Refused: no byte or a cut session id ("unexpected end of buffer"), a session id other
// than 0 ("unexpected session id; {}"), an array header missing or of another type, fewer elements than the rules
// ask, a kind that is not an integer from 0 to 255 (or not the rules' kind), more than 4 media ids ("too many media
// ids"), and a media id that is not an integer from 0 to 65535. Every integer form is taken whose value fits.
Result<DatagramHeader, DatagramError> split_datagram(std::span<const std::uint8_t> datagram, HeaderRules rules = {});

// The same for a datagram's array without the session id in front (as the encryption works on it).
Result<DatagramHeader, DatagramError> split_body(std::span<const std::uint8_t> body, HeaderRules rules = {});

// The message of a MessagePack read that failed inside a datagram.
DatagramError read_error(common::msgpack::Fault fault);

// Writes the session id (when given) as a QUIC variable-length integer, the header of an array of `elements`, the
// kind and the media-id array, in shortest forms. Counts are not checked.
void write_header(common::msgpack::FixedWriter& out, std::optional<std::uint64_t> session_id,
                  std::uint64_t elements, std::uint8_t kind, std::span<const std::uint16_t> media_ids);

}  // namespace vask::common::voice
