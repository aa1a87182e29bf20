// The per-context registry of parked completions and spawned tasks, and the Asio service that ties its life to
// the execution context.
#include "vask/common/async/context_registry.h"

namespace vask::common::detail {
namespace {

// Owns the registry for one execution context. Asio shuts services down in the reverse order of their
// creation, and the scheduler of an io_context is created with it, so this service's shutdown (which closes
// the registry) runs while the scheduler can still take posted handlers.
class RegistryService : public asio::execution_context::service {
public:
    using key_type = RegistryService;
    inline static asio::execution_context::id id;

    explicit RegistryService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry_(std::make_shared<ContextRegistry>()) {}

    std::shared_ptr<ContextRegistry> registry() const { return registry_; }

private:
    void shutdown() override { registry_->close(); }

    std::shared_ptr<ContextRegistry> registry_;
};

}  // namespace

ContextBound::~ContextBound() { unlink(); }

void ContextBound::unlink() {
    // `registry_` is set once, before the object is shared, and never changed.
    if (registry_) registry_->unlink(this);
}

std::shared_ptr<ContextRegistry> ContextRegistry::of_context(asio::execution_context& ctx) {
    return asio::use_service<RegistryService>(ctx).registry();
}

ContextRegistry::Mode ContextRegistry::link(const std::shared_ptr<ContextRegistry>& self, ContextBound* b, List l) {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::Closed) return mode_;
    b->registry_ = self;
    b->list_ = l;
    b->prev_ = nullptr;
    b->next_ = heads_[l];
    if (heads_[l] != nullptr) heads_[l]->prev_ = b;
    heads_[l] = b;
    ++counts_[l];
    return mode_;
}

void ContextRegistry::unlink(ContextBound* b) {
    std::lock_guard lock(mutex_);
    if (b->list_ < 0) return;
    const int l = b->list_;
    if (b->prev_ != nullptr) {
        b->prev_->next_ = b->next_;
    } else {
        heads_[l] = b->next_;
    }
    if (b->next_ != nullptr) b->next_->prev_ = b->prev_;
    b->prev_ = b->next_ = nullptr;
    b->list_ = -1;
    --counts_[l];
}

std::size_t ContextRegistry::count(List l) const {
    std::lock_guard lock(mutex_);
    return counts_[l];
}

ContextRegistry::Mode ContextRegistry::mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

std::vector<std::shared_ptr<ContextBound>> ContextRegistry::snapshot_locked(List l) {
    // An entry whose last reference is going (its destructor waits for our lock to unlink it) is skipped.
    std::vector<std::shared_ptr<ContextBound>> out;
    out.reserve(counts_[l]);
    for (ContextBound* b = heads_[l]; b != nullptr; b = b->next_) {
        if (auto strong = b->weak_from_this().lock()) out.push_back(std::move(strong));
    }
    return out;
}

void ContextRegistry::drain() {
    std::vector<std::shared_ptr<ContextBound>> tasks, waits;
    {
        std::lock_guard lock(mutex_);
        if (mode_ == Mode::Closed) return;
        mode_ = Mode::Draining;
        tasks = snapshot_locked(Tasks);
        waits = snapshot_locked(Waits);
    }
    // Outside the lock: cancelling posts handlers and unlinks; dropping the references may run destructors.
    for (auto& t : tasks) t->cancel();
    for (auto& w : waits) w->cancel();
}

void ContextRegistry::close() {
    std::vector<std::shared_ptr<ContextBound>> waits;
    {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Closed;
        waits = snapshot_locked(Waits);
    }
    for (auto& w : waits) w->abandon();
}

}  // namespace vask::common::detail
