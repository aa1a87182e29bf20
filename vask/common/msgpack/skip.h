// Stepping over whole MessagePack values, nested arrays and maps included, iteratively: the one skipping routine of
// the codec. Its rules are a policy: whether payloads and fixed-width parts must lie within the data (the RPC frame
// scan steps over them unchecked, so that it can tell how long an incomplete frame will be), and whether containers
// spend a nesting budget (the room protocol's readers).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vask/common/msgpack/decode_error.h"
#include "vask/common/msgpack/head.h"

namespace vask::common::msgpack {

// Where a skip stands: the position of the next value to step over and how many values are still to go. Without a
// nesting budget a skip that stops for lack of data leaves the scan at the marker of the value it could not read,
// so it can resume there once more data has arrived.
struct Scan {
    std::uint64_t position = 0;
    std::uint64_t pending = 1;
};

// Payloads and fixed-width parts are stepped over without being checked against the end of the data: the position
// reached may lie beyond it. Only markers and length or count fields must be there.
struct Unchecked {
    static constexpr bool check_bodies = false;
    static constexpr bool nesting = false;
};

// Every byte of every value must lie within the data.
struct Checked {
    static constexpr bool check_bodies = true;
    static constexpr bool nesting = false;
};

// Checked, and every array, map and extension takes one level of a nesting budget while it is stepped over; taking
// the level that leaves the budget at 0 is refused. `depth_left` is shared with the reader that skips.
struct CheckedNesting {
    static constexpr bool check_bodies = true;
    static constexpr bool nesting = true;
    static constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();
    std::size_t& depth_left;

    bool enter() {
        if (depth_left <= 1) return false;
        if (depth_left != no_limit) --depth_left;
        return true;
    }
    void leave() {
        if (depth_left != no_limit) ++depth_left;
    }
};

namespace detail {
// The counts of the containers open during a skip: inline for the usual few levels, on the heap beyond.
class OpenContainers {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::uint64_t& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
    void push(std::uint64_t count) {
        if (size_ < kInline) {
            inline_[size_] = count;
        } else {
            spill_.push_back(count);
        }
        ++size_;
    }
    void pop() {
        if (size_ > kInline) spill_.pop_back();
        --size_;
    }

private:
    static constexpr std::size_t kInline = 32;
    std::uint64_t inline_[kInline];
    std::vector<std::uint64_t> spill_;
    std::size_t size_ = 0;
};
}  // namespace detail

// Steps over scan.pending values from scan.position. Gives nothing when they were all stepped over, or the fault
// that stopped it. `header_bytes`, when given, counts the bytes of the heads looked at.
template <class Rules>
std::optional<Fault> skip_values(std::span<const std::uint8_t> data, Scan& scan, Rules& rules,
                                 std::uint64_t* header_bytes = nullptr) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint8_t* const d = data.data();
    const std::uint64_t size = data.size();
    std::uint64_t pos = scan.position;
    std::uint64_t pending = scan.pending;
    // With a nesting budget: the values still to step over in each open container (maps count keys and values).
    detail::OpenContainers open;
    Head h;
    auto stop = [&](Fault f) {
        scan.position = pos;
        scan.pending = pending;
        return std::optional<Fault>(f);
    };
    while (pending > 0) {
        if (pos >= size) return stop(Fault::EndOfMarker);
        const HeadStatus status = read_head(d + pos, static_cast<std::size_t>(size - pos), h);
        if (status == HeadStatus::Reserved) return stop(Fault::Reserved);
        if (status == HeadStatus::CutField) return stop(Fault::EndOfField);
        if (header_bytes) *header_bytes += h.header;
        std::uint64_t next = pos + h.header;  // the header lies within the data
        if constexpr (Rules::check_bodies) {
            if (h.fixed > size - next) return stop(Fault::EndOfField);
            next += h.fixed;
            if (h.payload() > size - next) return stop(Fault::EndOfPayload);
            next += h.payload();
        } else {
            const std::uint64_t body = h.fixed + h.payload();
            if (body > max - next) return stop(Fault::Overflow);
            next += body;
        }
        if constexpr (Rules::nesting) {
            const bool container = h.family == Family::Array || h.family == Family::Map || h.family == Family::Ext;
            pos = next;
            if (container) {
                // A refused skip leaves the budget spent: the reader is dropped with it.
                if (!rules.enter()) return stop(Fault::DepthLimit);
                if (h.nested() > 0) {
                    open.push(h.nested());
                    continue;
                }
                rules.leave();
            }
            // A value is done: close every container it completes.
            while (!open.empty()) {
                if (--open.back() > 0) break;
                open.pop();
                rules.leave();
            }
            if (open.empty()) --pending;
        } else {
            (void)rules;
            pos = next;
            // Stays far below 2^64: every count is at most 2 * (2^32 - 1) per byte read.
            pending = pending - 1 + h.nested();
        }
    }
    scan.position = pos;
    scan.pending = 0;
    return std::nullopt;
}

// One value from `position` under the given rules; the position after it, or the fault.
template <class Rules>
std::optional<Fault> skip_value(std::span<const std::uint8_t> data, std::uint64_t& position, Rules& rules) {
    Scan scan{position, 1};
    auto fault = skip_values(data, scan, rules);
    if (!fault) position = scan.position;
    return fault;
}

}  // namespace vask::common::msgpack
