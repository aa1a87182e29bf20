// The bridge runtime: an io_context run by one plain thread, both made once and never destroyed.
#include "kavo_voice/bridge/runtime.h"

#include <pthread.h>

#include <mutex>
#include <thread>

namespace kavo_voice::bridge {

namespace {

struct Runtime {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

Runtime* start() {
    auto* made = new Runtime();  // never deleted: work may stay parked on it until the process ends
    std::thread thread([made] {
        for (;;) {
            try {
                made->context.run();
                return;  // only when the context is stopped, which nothing does
            } catch (...) {
                // A completion that threw: the work it belonged to has failed already; keep serving the rest.
            }
        }
    });
    pthread_setname_np(thread.native_handle(), "kavo bridge");
    thread.detach();
    return made;
}

}  // namespace

asio::io_context& runtime() {
    static std::once_flag once;
    static Runtime* the_runtime = nullptr;
    std::call_once(once, [] { the_runtime = start(); });
    return the_runtime->context;
}

}  // namespace kavo_voice::bridge
