// What session workers and the UI thread share: a guarded cell, a change signal that wakes the UI
// thread, a bounded queue whose ends close when destroyed, and a one-shot channel for
// acknowledgements. Workers talk to the UI thread
// through these and nothing else. Locks are held only to move a value in or out (and, for a
// queue, to raise or lower its event descriptor); values being replaced or discarded are
// destroyed after the lock is released, so their destructors may take other locks.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace remote {

// A mutex and a value. Readers copy the value out; writers replace or update it. The lock is
// held only for the copy, the swap or the update function, never for I/O.
template <class T>
class Cell {
  public:
    Cell() = default;
    explicit Cell(T value) : value_(std::move(value)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // Stores `value`; the previous value is destroyed after the lock is released.
    void set(T value) { (void)exchange(std::move(value)); }

    // Stores `value` and hands back the previous one.
    T exchange(T value) {
        std::lock_guard lock(mutex_);
        std::swap(value_, value);
        return value;
    }

    // Runs `change(value&)` under the lock and returns its result by value. Keep it short.
    template <class F>
    auto update(F&& change) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(change)(value_);
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

// How a worker tells the UI thread that something the window shows has changed (a status, a
// question, output, a picture): a flag the UI thread takes before it reads the worker's cells,
// and a wake-up of its event loop, given once until the flag is taken, so that a flood of
// changes costs one wake-up a frame, not one a change.
class ChangeSignal {
  public:
    explicit ChangeSignal(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    // The worker's side, after it changed what the UI thread reads.
    void note() {
        if (!changed_.exchange(true, std::memory_order_acq_rel) && wake_) wake_();
    }
    // The UI thread's side: whether anything changed since the last take. Taken before the
    // cells are read, so that a change made meanwhile is noted (and woken for) again.
    bool take() { return changed_.exchange(false, std::memory_order_acq_rel); }
    bool pending() const { return changed_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> changed_{false};
    std::function<void()> wake_;
};

enum class TrySendError { full, closed };
enum class RecvError { empty, closed };

// A refused try_send: why, and the item, handed back.
template <class T>
struct SendRefused {
    TrySendError reason;
    T item;
};

namespace detail {

// An eventfd that is readable exactly while `set(true)` holds. Created on first use, so that
// queues nobody polls cost no descriptor.
class Signal {
  public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal() { close(); }

    Result<int> fd(bool readable) {
        if (fd_ < 0) {
            fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (fd_ < 0)
                return failure(std::string("could not create an event descriptor: ") +
                               std::strerror(errno));
            raised_ = false;
            set(readable);
        }
        return fd_;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void set(bool readable) {
        if (fd_ < 0 || readable == raised_) return;
        std::uint64_t value = 1;
        // Neither call can block (EFD_NONBLOCK) and the counter only ever holds 0 or 1.
        const ssize_t done =
            readable ? ::write(fd_, &value, sizeof value) : ::read(fd_, &value, sizeof value);
        if (done == static_cast<ssize_t>(sizeof value)) raised_ = readable;
    }

  private:
    int fd_ = -1;
    bool raised_ = false;
};

template <class T>
struct QueueState {
    explicit QueueState(std::size_t limit) : capacity(limit) {}

    std::mutex mutex;
    std::condition_variable room;   // a blocked sender waits here
    std::condition_variable items;  // a blocked receiver waits here
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    Signal readable;  // for the receiver: items queued, or no sender left

    // Call with the mutex held after any change.
    void refresh_signal() { readable.set(!queue.empty() || senders == 0); }
};

}  // namespace detail

template <class T>
class QueueReceiver;

// The sending end of a bounded queue. Copies share the queue; when the last copy is destroyed
// the receiver sees the queue closed once it has taken what is left.
template <class T>
class QueueSender {
  public:
    QueueSender() = default;
    QueueSender(const QueueSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    QueueSender(QueueSender&& other) noexcept = default;
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~QueueSender() { release(); }

    // Queues the item if there is room; otherwise hands it back with the reason.
    std::expected<void, SendRefused<T>> try_send(T item) {
        if (!state_) return refuse(TrySendError::closed, std::move(item));
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return refuse(TrySendError::closed, std::move(item));
        if (state_->queue.size() >= state_->capacity) {
            return refuse(TrySendError::full, std::move(item));
        }
        push_locked(std::move(item));
        return {};
    }

    // Queues copies of all the items, in order, if there is room for all of them; otherwise
    // none, with the reason. Items that belong together (a key's press and its release) are
    // never split.
    std::expected<void, TrySendError> try_send_all(std::span<const T> items) {
        if (!state_) return std::unexpected(TrySendError::closed);
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return std::unexpected(TrySendError::closed);
        if (items.size() > state_->capacity - state_->queue.size())
            return std::unexpected(TrySendError::full);
        for (const T& item : items)
            state_->queue.push_back(item);
        state_->refresh_signal();
        state_->items.notify_one();
        return {};
    }

    // Waits for room, then queues the item. False (and the item dropped) once the receiver is
    // gone, also while waiting.
    bool send(T item) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        state_->room.wait(lock, [&] {
            return !state_->receiver_alive || state_->queue.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return false;
        push_locked(std::move(item));
        return true;
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t capacity);

    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    static std::unexpected<SendRefused<T>> refuse(TrySendError reason, T item) {
        return std::unexpected(SendRefused<T>{reason, std::move(item)});
    }

    void push_locked(T&& item) {
        state_->queue.push_back(std::move(item));
        state_->refresh_signal();
        state_->items.notify_one();
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->refresh_signal();
                state_->items.notify_all();
            }
        }
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// The receiving end of a bounded queue. Destroying it closes the queue and destroys the items
// still queued at once (so a one-shot sender inside one of them reports its receiver that the
// sender is gone, even while a QueueSender lives on).
template <class T>
class QueueReceiver {
  public:
    QueueReceiver() = default;
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    QueueReceiver(QueueReceiver&& other) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueReceiver() { close(); }

    // The oldest item; `empty` while senders remain, `closed` when none is left and the queue
    // is drained.
    std::expected<T, RecvError> try_recv() {
        if (!state_) return std::unexpected(RecvError::closed);
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
            return std::unexpected(state_->senders == 0 ? RecvError::closed : RecvError::empty);
        }
        return pop_locked();
    }

    // Waits for the oldest item; nothing once every sender is gone and the queue is drained.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->items.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) return std::nullopt;
        return pop_locked();
    }

    // A descriptor for poll(): readable while an item is queued or every sender is gone. It
    // belongs to this receiver and is closed with it; do not read or close it yourself.
    Result<int> wait_fd() {
        if (!state_) return failure("the queue is closed");
        std::lock_guard lock(state_->mutex);
        return state_->readable.fd(!state_->queue.empty() || state_->senders == 0);
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    // Every sender is gone (items may still be queued): nothing more will ever arrive.
    bool senders_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

  private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t capacity);

    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state)
        : state_(std::move(state)) {}

    T pop_locked() {
        T item = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->refresh_signal();
        state_->room.notify_one();
        return item;
    }

    void close() {
        if (!state_) return;
        std::deque<T> left;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            left.swap(state_->queue);
            state_->readable.close();
            state_->room.notify_all();
        }
        // `left` dies here, outside the lock: an item's destructor may take other locks.
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue of at most `capacity` items (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    if (capacity == 0) {
        std::fputs("bounded_queue: a queue needs room for at least one item\n", stderr);
        std::abort();
    }
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

enum class OneshotError { empty, sender_gone };

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_done = false;  // sent, or destroyed without sending
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends one value. Destroyed without sending, its receiver learns that the sender is gone.
template <class T>
class OneshotSender {
  public:
    OneshotSender() = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            finish(std::nullopt);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { finish(std::nullopt); }

    // Delivers the value; false when it was already used or the receiver is gone.
    bool send(T value) { return finish(std::move(value)); }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    bool finish(std::optional<T> value) {
        if (!state_) return false;
        bool delivered = false;
        {
            std::lock_guard lock(state_->mutex);
            if (value && state_->receiver_alive) {
                state_->value = std::move(value);
                delivered = true;
            }
            state_->sender_done = true;
            state_->ready.notify_all();
        }
        state_.reset();
        return delivered;
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

// Receives the one value, or learns that the sender is gone without sending.
template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // The value if it has arrived; `empty` while the sender may still send; `sender_gone`
    // when it never will (including after the value has been taken).
    std::expected<T, OneshotError> try_recv() {
        if (!state_) return std::unexpected(OneshotError::sender_gone);
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Waits for the value or for the sender to go.
    std::expected<T, OneshotError> recv() {
        if (!state_) return std::unexpected(OneshotError::sender_gone);
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return state_->value.has_value() || state_->sender_done; });
        return take_locked();
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}

    std::expected<T, OneshotError> take_locked() {
        if (state_->value) {
            T value = std::move(*state_->value);
            state_->value.reset();
            return value;
        }
        return std::unexpected(state_->sender_done ? OneshotError::sender_gone
                                                   : OneshotError::empty);
    }

    void release() {
        if (!state_) return;
        std::optional<T> unread;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            unread.swap(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace remote
