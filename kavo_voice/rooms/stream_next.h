// The `__anext__` of the room streams: the next item of a room's queue as an awaitable. An item queued at the
// call is taken at once (the awaitable is complete when returned); otherwise the call parks on the queue, whose
// sender (the pool thread) hands it the next item directly and queues the call on its loop's waker
// (bridge/loop_waker.h); the loop's own thread then delivers it, together with the other items that became
// ready meanwhile, in one callback. An item taken but not delivered, or delivered but not taken by the
// awaiting code, goes back to the front of its queue (the awaiting was cancelled, its loop closed, the
// awaitable dropped), so `asyncio.wait_for` around a stream never loses a datagram or an RPC.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>

#include "kavo_voice/bridge/awaitable.h"
#include "kavo_voice/bridge/item_awaitable.h"
#include "kavo_voice/bridge/job.h"
#include "kavo_voice/rooms/datagram.h"
#include "kavo_voice/rooms/rpc_value.h"
#include "kavo_voice/routing/datagram_record.h"

namespace kavo_voice {

// One taken item with the way back into its queue.
template <class Inbox, class Item>
class TakenItem : public bridge::Payload {
public:
    TakenItem(Item item, std::shared_ptr<Inbox> inbox) : item_(std::move(item)), inbox_(std::move(inbox)) {}
    // Back to the front of its queue.
    void give_back() override { inbox_->give_back(std::move(item_)); }

protected:
    Item item_;
    std::shared_ptr<Inbox> inbox_;
};

// to_python copies the item before anything that may let another thread take the interpreter lock: a
// cancellation there may hand the item back meanwhile.
class TakenDatagram : public TakenItem<routing::DatagramInbox, routing::DatagramRecord> {
public:
    using TakenItem::TakenItem;
    PyObject* to_python() override { return make_datagram(routing::DatagramRecord(item_)); }
};

// A frame that does not decode fails its awaitable with KavoError and is dropped; the next call goes on with
// the next frame.
class TakenRpc : public TakenItem<routing::RpcInbox, vask::common::Bytes> {
public:
    using TakenItem::TakenItem;
    PyObject* to_python() override {
        const vask::common::Bytes frame = item_;
        return rpc_to_python(frame.span());
    }
};

// One call parked on its queue: the next item goes straight from the queue into the call's slot, unless the
// slot was cancelled meanwhile (the item then stays queued). Holds its job weakly: a call whose Python side has
// gone hands a late item back.
template <class Taken, class Inbox>
class ParkedCall final : public Inbox::Parked {
public:
    ParkedCall(std::shared_ptr<bridge::ItemSlot> slot, std::weak_ptr<bridge::Job> job)
        : slot_(std::move(slot)), job_(std::move(job)) {}

    bool accept(const typename Inbox::Item& item, const std::shared_ptr<Inbox>& inbox) override {
        return slot_->accept(std::make_shared<Taken>(item, inbox));
    }
    void woken(bool ended) override {
        if (auto job = job_.lock()) {
            job->finished(nullptr, ended ? bridge::Outcome::end() : bridge::Outcome::value(nullptr));
        } else {
            slot_->cancel();
        }
    }

private:
    std::shared_ptr<bridge::ItemSlot> slot_;
    std::weak_ptr<bridge::Job> job_;
};

// The awaitable of one `__anext__` (new reference), or null with the loop lookup's error.
template <class Taken, class Inbox, class Item>
PyObject* next_item(const std::shared_ptr<Inbox>& inbox) {
    auto slot = std::make_shared<bridge::ItemSlot>();
    std::optional<Item> item;
    PyObject* future = nullptr;
    switch (inbox->try_recv(item)) {
        case Inbox::Poll::Item:
            slot->accept(std::make_shared<Taken>(std::move(*item), inbox));
            future = bridge::ready(bridge::Outcome::value(nullptr), slot);
            break;
        case Inbox::Poll::Ended:
            future = bridge::ready(bridge::Outcome::end());
            break;
        case Inbox::Poll::Empty: {
            std::shared_ptr<bridge::Job> job;
            future = bridge::pending(slot, job);
            if (future == nullptr) break;
            auto call = std::make_shared<ParkedCall<Taken, Inbox>>(slot, job);
            job->set_stop([inbox, weak = std::weak_ptr<ParkedCall<Taken, Inbox>>(call)] {
                if (auto parked = weak.lock()) inbox->unpark(parked.get());
            });
            // An item (or the end) that came since the poll is delivered through the bridge as a woken call's.
            switch (inbox->park(call)) {
                case Inbox::Handed::Parked: break;
                case Inbox::Handed::Item:
                case Inbox::Handed::Refused: job->finished(nullptr, bridge::Outcome::value(nullptr)); break;
                case Inbox::Handed::Ended: job->finished(nullptr, bridge::Outcome::end()); break;
            }
            break;
        }
    }
    return bridge::item_awaitable(future, std::move(slot));
}

}  // namespace kavo_voice
