// The `__anext__` of the room streams: the next item of a room's queue as an awaitable. An item queued at the
// call is taken at once (the awaitable is complete when returned); otherwise the wait runs on the bridge
// runtime. An item taken but not delivered, or delivered but not taken by the awaiting code, goes back to the
// front of its queue (the awaiting was cancelled, its loop closed, the awaitable dropped), so
// `asyncio.wait_for` around a stream never loses a datagram or an RPC.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>

#include "kavo_voice/bridge/awaitable.h"
#include "kavo_voice/bridge/item_awaitable.h"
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

// The wait of one call: the next item goes straight from the queue into the call's slot, unless the slot was
// cancelled meanwhile (the item then stays queued).
template <class Taken, class Inbox>
asio::awaitable<bridge::Outcome> wait_next(std::shared_ptr<Inbox> inbox, std::shared_ptr<bridge::ItemSlot> slot) {
    auto handed = co_await inbox->recv_into([&](const auto& item) { return slot->accept(std::make_shared<Taken>(item, inbox)); });
    if (handed == Inbox::Handed::Ended) co_return bridge::Outcome::end();
    co_return bridge::Outcome::value(nullptr);  // in the slot; Refused: the slot was cancelled, nothing is delivered
}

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
        case Inbox::Poll::Empty:
            future = bridge::run(wait_next<Taken, Inbox>(inbox, slot), slot);
            break;
    }
    return bridge::item_awaitable(future, std::move(slot));
}

}  // namespace kavo_voice
