// ItemSlot: where one `__anext__` call keeps the queue item it took, from the moment it leaves the queue until
// the awaiting code has taken its value. Whatever ends the call first without that (its future cancelled,
// Python 3.12's `asyncio.wait_for` cancelling the awaiting task just after the value was set, a loop that
// closed, the awaitable dropped) cancels the slot, and an item it holds goes back to the front of its queue at
// once. The queue hands an item over only under its own lock and only to a slot that is not cancelled, so an
// item is either still queued or in exactly one slot: nothing is lost, and nothing overtakes an item that goes
// back.
#pragma once

#include <memory>
#include <mutex>

#include "kavo_voice/bridge/outcome.h"

namespace kavo_voice::bridge {

class ItemSlot {
public:
    // The queue's side, under the queue's lock: keeps the item; false (nothing kept) once cancelled.
    bool accept(std::shared_ptr<Payload> payload) {
        std::lock_guard lock(mutex_);
        if (state_ != State::Open) return false;
        payload_ = std::move(payload);
        state_ = State::Holding;
        return true;
    }

    // A shared copy of the item held, for making its Python value; none once cancelled.
    std::shared_ptr<Payload> peek() {
        std::lock_guard lock(mutex_);
        return state_ == State::Holding || state_ == State::Delivered ? payload_ : nullptr;
    }

    // Whether a value may still be set on the future: an item is held and nothing cancelled the slot.
    bool deliverable() {
        std::lock_guard lock(mutex_);
        return state_ == State::Holding;
    }
    // The value was set on the future.
    void delivered() {
        std::lock_guard lock(mutex_);
        if (state_ == State::Holding) state_ = State::Delivered;
    }

    // The awaiting code took the value (or an error took the item's place): the item is used up.
    void taken() {
        std::shared_ptr<Payload> done;
        std::lock_guard lock(mutex_);
        state_ = State::Done;
        taken_ = true;
        done = std::move(payload_);
    }
    // Whether the item was used up that way: the call's future is done.
    bool was_taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

    // Nothing more will be delivered through this slot; a held item goes back to its queue.
    void cancel() {
        std::shared_ptr<Payload> back;
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Done) return;
            state_ = State::Done;
            back = std::move(payload_);
            handed_back_ = back != nullptr;
        }
        if (back) back->give_back();
    }

    // Whether the slot gave its item back: the call's value, even if set on its future, is no longer its own.
    bool handed_back() {
        std::lock_guard lock(mutex_);
        return handed_back_;
    }

private:
    enum class State { Open, Holding, Delivered, Done };
    std::mutex mutex_;
    State state_ = State::Open;
    bool handed_back_ = false;
    bool taken_ = false;
    std::shared_ptr<Payload> payload_;
};

}  // namespace kavo_voice::bridge
