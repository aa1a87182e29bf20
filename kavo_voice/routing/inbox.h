// Inbox: one room's queue of received items (voice datagrams or RPC frames) on their way to the room's Python
// streams, filled on the pool thread and read through the bridge.
//
// - Senders are counted (the registry's entry holds one; for the RPC queue the cipher's room link another); once
//   every sender is gone the inbox ends, after its items have been read.
// - Every stream of the room and kind reads the one inbox; each item goes to exactly one reader.
// - An item that a reader took but could not deliver (its future was cancelled, its loop closed) is given back
//   to the front, so nothing taken is lost.
// - A reader may park on the inbox (Parked) instead of waiting in a task: the sender's thread then hands the next
//   item straight to it, under the inbox's lock, and wakes it after. Readers are parked only while the queue is
//   empty, so an item goes to a parked reader only when none is queued before it.
// - Optionally bounded per key (the datagram queue: per media id): beyond the bound the oldest item of that key
//   is dropped, and counted, so a room nobody reads does not grow without end.
// - Optionally bounded in bytes (the RPC queue): beyond the bound the oldest items are dropped, and counted, and
//   one WARN is logged per overflow (until a reader has brought the queue back under half the bound).
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "vask/common/async/wait_list.h"
#include "vask/common/log.h"

namespace kavo_voice::routing {

template <class T>
class Inbox : public std::enable_shared_from_this<Inbox<T>> {
public:
    // The key of an item for the bound; none: unbounded.
    using KeyOf = std::uint32_t (*)(const T&);
    // The bytes an item counts for the byte bound.
    using SizeOf = std::size_t (*)(const T&);
    struct ByteBound {
        SizeOf size_of = nullptr;
        std::size_t limit = 0;       // 0: unbounded
        const char* what = "items";  // named in the WARN
    };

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
    static std::pair<Sender, std::shared_ptr<Inbox>> make(KeyOf key_of = nullptr, std::size_t per_key_limit = 0,
                                                          ByteBound byte_bound = {}) {
        auto inbox = std::shared_ptr<Inbox>(new Inbox(key_of, per_key_limit, byte_bound));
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

    using Item = T;

    // A reader parked until an item comes or the inbox ends.
    class Parked {
    public:
        virtual ~Parked() = default;
        // Under the inbox's lock: keeps (a copy of) the item, or refuses it (false) once the reader has gone.
        virtual bool accept(const T& item, const std::shared_ptr<Inbox>& inbox) = 0;
        // Called once, outside the inbox's lock, on the thread that handed an item to it (ended false) or ended
        // the inbox (ended true).
        virtual void woken(bool ended) = 0;
    };

    enum class Handed { Item, Refused, Ended, Parked };
    // Offers the first queued item to the reader (Item when it took it, Refused when not), or reports the end,
    // or parks the reader (Parked), all under the inbox's lock; the reader is not woken in the first three.
    Handed park(std::shared_ptr<Parked> reader) {
        std::lock_guard lock(mutex);
        if (!items_.empty()) {
            if (!reader->accept(items_.front(), this->shared_from_this())) return Handed::Refused;
            take_locked();
            return Handed::Item;
        }
        if (ended_) return Handed::Ended;
        parked_.push_back(std::move(reader));
        return Handed::Parked;
    }

    // A parked reader that stopped waiting (its call was cancelled, or its loop closed); nothing if it was woken
    // meanwhile.
    void unpark(const Parked* reader) {
        std::shared_ptr<Parked> removed;  // released outside the lock
        std::lock_guard lock(mutex);
        for (auto it = parked_.begin(); it != parked_.end(); ++it) {
            if (it->get() == reader) {
                removed = std::move(*it);
                parked_.erase(it);
                break;
            }
        }
    }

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
        std::shared_ptr<Parked> reader;
        {
            std::lock_guard lock(mutex);
            reader = hand_to_parked_locked(item);
            if (!reader) {
                if (key_of_ != nullptr) ++counts_[key_of_(item)];
                if (bytes_.size_of != nullptr) held_bytes_ += bytes_.size_of(item);
                items_.push_front(std::move(item));
                waiters.notify_all();
            }
        }
        if (reader) reader->woken(false);
    }

    // Items dropped by the bounds.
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
    Inbox(KeyOf key_of, std::size_t per_key_limit, ByteBound byte_bound)
        : key_of_(key_of), limit_(per_key_limit), bytes_(byte_bound) {}

    void push(T item) {
        std::uint64_t overflow_drops = 0;
        std::shared_ptr<Parked> reader;
        {
            std::lock_guard lock(mutex);
            reader = hand_to_parked_locked(item);
            if (!reader) {
                push_locked(std::move(item));
                overflow_drops = drop_over_byte_bound_locked();
            }
        }
        if (reader) reader->woken(false);
        if (overflow_drops > 0) {
            KAVO_LOG(Warn, "kavo_voice::routing",
                     std::string("a room's unread ") + bytes_.what + " passed " + std::to_string(bytes_.limit) +
                         " bytes: the oldest are dropped until it is read (" + std::to_string(overflow_drops) +
                         " so far)");
        }
    }

    // The first parked reader that takes the item (readers that refuse it are gone and leave the list); none
    // when no reader is parked (then the item is to be queued).
    std::shared_ptr<Parked> hand_to_parked_locked(const T& item) {
        while (!parked_.empty()) {
            std::shared_ptr<Parked> reader = std::move(parked_.front());
            parked_.pop_front();
            if (reader->accept(item, this->shared_from_this())) return reader;
        }
        return nullptr;
    }

    // Drops the oldest items (never the newest) while the queue holds more bytes than its bound. The count of
    // items dropped when this starts an overflow (to log once), else 0.
    std::uint64_t drop_over_byte_bound_locked() {
        if (bytes_.limit == 0 || bytes_.size_of == nullptr) return 0;
        std::uint64_t dropped_now = 0;
        while (held_bytes_ > bytes_.limit && items_.size() > 1) {
            forget_locked(items_.front());
            items_.pop_front();
            ++dropped_;
            ++dropped_now;
        }
        if (dropped_now == 0 || overflowing_) return 0;
        overflowing_ = true;
        return dropped_now;
    }

    // The bookkeeping of an item that leaves the queue.
    void forget_locked(const T& item) {
        if (key_of_ != nullptr) {
            auto it = counts_.find(key_of_(item));
            if (it != counts_.end() && --it->second == 0) counts_.erase(it);
        }
        if (bytes_.size_of != nullptr) {
            held_bytes_ -= bytes_.size_of(item);
            if (overflowing_ && held_bytes_ <= bytes_.limit / 2) overflowing_ = false;
        }
    }

    void push_locked(T item) {
        if (key_of_ != nullptr && limit_ > 0) {
            std::uint32_t key = key_of_(item);
            std::size_t& count = counts_[key];
            if (count >= limit_) {
                for (auto it = items_.begin(); it != items_.end(); ++it) {
                    if (key_of_(*it) == key) {
                        if (bytes_.size_of != nullptr) held_bytes_ -= bytes_.size_of(*it);
                        items_.erase(it);
                        --count;
                        ++dropped_;
                        break;
                    }
                }
            }
            ++count;
        }
        if (bytes_.size_of != nullptr) held_bytes_ += bytes_.size_of(item);
        items_.push_back(std::move(item));
        waiters.notify_all();
    }

    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        forget_locked(*item);
        return item;
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders_;
    }
    void remove_sender() {
        std::deque<std::shared_ptr<Parked>> readers;
        {
            std::lock_guard lock(mutex);
            if (--senders_ == 0) {
                ended_ = true;
                waiters.notify_all();
                readers.swap(parked_);  // parked only while empty: nothing more will come
            }
        }
        for (auto& reader : readers) reader->woken(true);
    }

    const KeyOf key_of_;
    const std::size_t limit_;
    const ByteBound bytes_;
    std::size_t held_bytes_ = 0;
    bool overflowing_ = false;
    std::deque<T> items_;
    std::deque<std::shared_ptr<Parked>> parked_;
    std::unordered_map<std::uint32_t, std::size_t> counts_;
    std::size_t senders_ = 0;
    bool ended_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace kavo_voice::routing
