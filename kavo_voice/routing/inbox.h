// Inbox: one room's queue of received items (voice datagrams or RPC frames) on their way to the room's Python
// streams, filled on the pool thread and read through the bridge.
//
// - Senders are counted (the registry's entry holds one; for the RPC queue the cipher's room link another); once
//   every sender is gone the inbox ends, after its items have been read.
// - Every stream of the room and kind reads the one inbox; each item goes to exactly one reader.
// - An item that a reader took but could not deliver (its future was cancelled, its loop closed) is given back
//   to the front, so nothing taken is lost.
// - Optionally bounded per key (the datagram queue: per media id): beyond the bound the oldest item of that key
//   is dropped, and counted, so a room nobody reads does not grow without end.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vask/common/async/wait_list.h"

namespace kavo_voice::routing {

template <class T>
class Inbox : public std::enable_shared_from_this<Inbox<T>> {
public:
    // The key of an item for the bound; none: unbounded.
    using KeyOf = std::uint32_t (*)(const T&);

    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& other) : inbox_(other.inbox_) {
            if (inbox_) inbox_->add_sender();
        }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(inbox_, other.inbox_);
            return *this;
        }
        ~Sender() {
            if (inbox_) inbox_->remove_sender();
        }

        // Queues the item; never blocks.
        void send(T item) const {
            if (inbox_) inbox_->push(std::move(item));
        }
        explicit operator bool() const { return inbox_ != nullptr; }

    private:
        friend class Inbox;
        explicit Sender(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
        std::shared_ptr<Inbox> inbox_;
    };

    // A new inbox and its first sender.
    static std::pair<Sender, std::shared_ptr<Inbox>> make(KeyOf key_of = nullptr, std::size_t per_key_limit = 0) {
        auto inbox = std::shared_ptr<Inbox>(new Inbox(key_of, per_key_limit));
        inbox->senders_ = 1;
        return {Sender(inbox), inbox};
    }

    // Another sender of this inbox; an empty one once the inbox has ended (every sender was gone).
    Sender another_sender() {
        std::lock_guard lock(mutex);
        if (ended_) return Sender();
        ++senders_;
        return Sender(this->shared_from_this());
    }

    enum class Handed { Item, Refused, Ended };
    // Waits for the next item and offers it, under the inbox's lock, to `accept` (bool(const T&)): when it
    // returns true the item is its (it copied it), else the item stays first in the queue and the wait ends
    // Refused. Ended once every sender is gone and every item taken. Throws std::system_error
    // (operation_aborted) when the waiting task is cancelled; nothing is taken then.
    template <class Accept>
    asio::awaitable<Handed> recv_into(Accept accept) {
        auto self = this->shared_from_this();
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex);
                if (!items_.empty()) {
                    if (!accept(static_cast<const T&>(items_.front()))) co_return Handed::Refused;
                    take_locked();
                    co_return Handed::Item;
                }
                if (ended_) co_return Handed::Ended;
                seen = waiters.generation();
            }
            co_await vask::common::detail::async_wait_change(self, seen);
        }
    }

    // The next item, or none once every sender is gone and every item taken. Throws
    // std::system_error(operation_aborted) when the waiting task is cancelled; nothing is taken then.
    asio::awaitable<std::optional<T>> recv() {
        auto self = this->shared_from_this();
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex);
                if (auto item = take_locked()) co_return item;
                if (ended_) co_return std::nullopt;
                seen = waiters.generation();
            }
            co_await vask::common::detail::async_wait_change(self, seen);
        }
    }

    enum class Poll { Item, Empty, Ended };
    // An item if one is queued now.
    Poll try_recv(std::optional<T>& out) {
        std::lock_guard lock(mutex);
        out = take_locked();
        if (out) return Poll::Item;
        return ended_ ? Poll::Ended : Poll::Empty;
    }

    // Puts an item that was taken but not delivered back in front of the others.
    void give_back(T item) {
        std::lock_guard lock(mutex);
        if (key_of_ != nullptr) ++counts_[key_of_(item)];
        items_.push_front(std::move(item));
        waiters.notify_all();
    }

    // Items dropped by the bound.
    std::uint64_t dropped() const {
        std::lock_guard lock(mutex);
        return dropped_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex);
        return items_.size();
    }

    // For the waits of the async primitives: the inbox's lock and its parked readers.
    mutable std::mutex mutex;
    vask::common::detail::WaitList waiters;

private:
    Inbox(KeyOf key_of, std::size_t per_key_limit) : key_of_(key_of), limit_(per_key_limit) {}

    void push(T item) {
        std::lock_guard lock(mutex);
        if (key_of_ != nullptr && limit_ > 0) {
            std::uint32_t key = key_of_(item);
            std::size_t& count = counts_[key];
            if (count >= limit_) {
                for (auto it = items_.begin(); it != items_.end(); ++it) {
                    if (key_of_(*it) == key) {
                        items_.erase(it);
                        --count;
                        ++dropped_;
                        break;
                    }
                }
            }
            ++count;
        }
        items_.push_back(std::move(item));
        waiters.notify_all();
    }

    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        if (key_of_ != nullptr) {
            auto it = counts_.find(key_of_(*item));
            if (it != counts_.end() && --it->second == 0) counts_.erase(it);
        }
        return item;
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders_;
    }
    void remove_sender() {
        std::lock_guard lock(mutex);
        if (--senders_ == 0) {
            ended_ = true;
            waiters.notify_all();
        }
    }

    const KeyOf key_of_;
    const std::size_t limit_;
    std::deque<T> items_;
    std::unordered_map<std::uint32_t, std::size_t> counts_;
    std::size_t senders_ = 0;
    bool ended_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace kavo_voice::routing
