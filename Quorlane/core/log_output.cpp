#include "log_output.h"

#include <atomic>
#include <cstdint>
#include <iostream>

namespace quorlane::log_output {
namespace {

struct Binding {
    KinectLogHandler handler;
    void* context;
};

// The handler and its context are one pair that other threads must never see
// half changed, without a lock: a sequence number, odd while a setter writes,
// tells a reader that read during a change to read again.
std::atomic<std::uint32_t> gSequence{0};
std::atomic<KinectLogHandler> gHandler{nullptr};
std::atomic<void*> gContext{nullptr};

Binding currentBinding() noexcept {
    for (;;) {
        const std::uint32_t before = gSequence.load(std::memory_order_acquire);
        Binding binding{gHandler.load(std::memory_order_relaxed),
                        gContext.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1u) == 0 && gSequence.load(std::memory_order_relaxed) == before) {
            return binding;
        }
    }
}

// Hands each "\n"-ended line of text to the handler, the "\n" replaced by the
// terminator in place; a last piece without "\n" counts as a line too.
void deliverLines(const Binding& binding, std::string& text) noexcept {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        text[end] = '\0';  // text.size() indexes the string's own terminator
        try {
            binding.handler(binding.context, text.c_str() + start);
        } catch (...) {
            // The handler's exception ends at this line; the next still goes.
        }
        start = end + 1;
    }
}

}  // namespace

void setHandler(KinectLogHandler handler, void* context) noexcept {
    std::uint32_t sequence = gSequence.load(std::memory_order_relaxed);
    // Setters take turns: only one moves the sequence from even to odd.
    do {
        sequence &= ~1u;
    } while (!gSequence.compare_exchange_weak(sequence, sequence + 1, std::memory_order_relaxed));
    std::atomic_thread_fence(std::memory_order_release);
    gHandler.store(handler, std::memory_order_relaxed);
    gContext.store(context, std::memory_order_relaxed);
    gSequence.store(sequence + 2, std::memory_order_release);
}

void write(std::string text) noexcept {
    if (text.empty()) return;
    const Binding binding = currentBinding();
    if (binding.handler != nullptr) {
        deliverLines(binding, text);
        return;
    }
    try {
        std::cout << text;
    } catch (...) {
        // Logging never fails an operation.
    }
}

}  // namespace quorlane::log_output
