#include "vask/client_lib/connection/media_sources.h"

#include "vask/client_lib/room_handle.h"
#include "vask/common/random.h"

namespace vask::client_lib {

namespace {

// One secret key for the process: the server never learns it, and drawing it once spares every new connection
// (and a new pool's thread, the random generator's set-up for that thread) the draw.
std::uint64_t process_hash_key() {
    static const std::uint64_t key = vask::common::random::next_u64();
    return key;
}

}  // namespace

MediaSources::MediaSources() : map_(0, Hash{process_hash_key()}) {}

std::size_t MediaSources::Hash::operator()(std::uint16_t id) const {
    // A keyed mix (the finaliser of a 64-bit multiplicative hash): without the key, the bucket of an id is
    // unknown to whoever picks the ids.
    std::uint64_t x = key ^ (static_cast<std::uint64_t>(id) * 0x9e3779b97f4a7c15ULL);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
}

void MediaSources::insert(std::uint16_t media_id, MediaSource source) {
    std::optional<MediaSource> replaced;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto [it, inserted] = map_.try_emplace(media_id, source);
    if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(source);
    }
}

std::optional<std::pair<RoomHandle, std::uint64_t>> MediaSources::find(std::uint16_t media_id) const {
    std::optional<std::pair<RoomHandle, std::uint64_t>> out;
    find_each(std::span<const std::uint16_t>(&media_id, 1), std::span(&out, 1));
    return out;
}

void MediaSources::find_each(std::span<const std::uint16_t> media_ids,
                             std::span<std::optional<std::pair<RoomHandle, std::uint64_t>>> out) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < media_ids.size() && i < out.size(); ++i) {
        out[i].reset();
        if (map_.empty()) continue;
        auto it = map_.find(media_ids[i]);
        if (it == map_.end()) continue;
        if (auto room = it->second.room.upgrade()) out[i].emplace(std::move(*room), it->second.peer_id);
    }
}

}  // namespace vask::client_lib
