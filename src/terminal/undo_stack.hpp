// How to take back the steps of entering the full-screen mode: each step that succeeds pushes its
// undo record, and leaving pops them in reverse order. The records are plain data in a fixed
// array with an atomic count, so a signal handler or a crash filter can pop them as well: each
// record is claimed by exactly one pop, whoever comes first, and nothing allocates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velmora::terminal {

struct UndoRecord;

// Takes one step back; returns 0, or the platform's error code (errno, GetLastError()). Also
// called from signal handlers: only async-signal-safe calls.
using UndoAction = std::uint32_t (*)(const UndoRecord&) noexcept;

struct UndoRecord {
    UndoAction action = nullptr;
    const char* failure = "";     // what leaving reports when the action fails
    std::uintptr_t target = 0;    // the descriptor or handle the step changed
    std::uintptr_t saved = 0;     // what it had before (a mode, a code page), or a handle to close
    std::string_view bytes = {};  // for a step taken back by writing an escape sequence
};

// Pushes come from the one thread that enters; pops from that thread, from a signal handler
// interrupting it, or from another thread (a console control handler).
template <std::size_t Capacity>
class UndoStack {
public:
    // False when full: the capacity is the number of steps there are, so that is a bug.
    bool push(const UndoRecord& record) noexcept {
        std::size_t n = count_.load(std::memory_order_acquire);
        for (;;) {
            if (n == Capacity) return false;
            records_[n] = record;
            if (count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        }
    }

    // The most recent record, taken off the stack; empty when there is none. The record is read
    // before it is claimed, so a push that follows cannot change it under the reader.
    std::optional<UndoRecord> pop() noexcept {
        std::size_t n = count_.load(std::memory_order_acquire);
        while (n > 0) {
            const UndoRecord top = records_[n - 1];
            if (count_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return top;
        }
        return std::nullopt;
    }

    bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }

    // Every record in reverse order, errors ignored: for the signal and crash paths.
    void unwind_quietly() noexcept {
        while (auto top = pop()) (void)top->action(*top);
    }

    // Every record in reverse order, each tried; the first failure is returned, worded by
    // describe(failure, code).
    template <class Describe>
    Result<void, std::string> unwind(Describe describe) {
        Result<void, std::string> first;
        while (auto top = pop()) {
            const std::uint32_t code = top->action(*top);
            if (code != 0 && first) first = fail(describe(top->failure, code));
        }
        return first;
    }

private:
    static_assert(std::atomic<std::size_t>::is_always_lock_free, "popped from signal handlers");
    std::array<UndoRecord, Capacity> records_{};
    std::atomic<std::size_t> count_{0};
};

}  // namespace velmora::terminal
