/*
 * Exercises the tools that threads use to hand data over: a locked cell, a change flag with a
 * wake-up callback, a bounded queue with several senders and a channel for one value. Plain calls
 * pin down results and errors, and real threads then check that updates, wake-ups and items are
 * not lost. An endpoint is closed by moving it into a local `gone` inside its own block, where the
 * closing brace destroys it. Senders learn at once that the receiver went, while the receiver
 * learns that the senders went only after it has taken what was queued.
 */
#include "base/concurrency.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace remote {
namespace {

using namespace std::chrono_literals;

// A timeout of 0 makes poll() sample the descriptor without waiting. POLLIN is checked too because
// poll() also returns 1 when only an error or hang-up flag is set.
bool readable_now(int fd) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(Cell, CopiesOutReplacesAndUpdatesUnderOneLock) {
    Cell<std::string> cell("Connecting");
    EXPECT_EQ(cell.get(), "Connecting");
    EXPECT_EQ(cell.exchange("Connected"), "Connecting");
    cell.set("Closed");
    EXPECT_EQ(cell.get(), "Closed");
    EXPECT_EQ(cell.update([](std::string& value) { return value.size(); }), 6u);

    // A value whose destructor reads the cell: replacing it under the lock would deadlock.
    struct Probe {
        // Null until the probe is tied to a cell. The pointer owns nothing, so the cell has to
        // outlive the probe.
        Cell<std::shared_ptr<Probe>>* cell = nullptr;
        ~Probe() {
            if (cell) (void)cell->get();
        }
    };
    Cell<std::shared_ptr<Probe>> probes;
    auto probe = std::make_shared<Probe>();
    probe->cell = &probes;
    // The move leaves the cell as sole owner. With a reference kept here, set(nullptr) would not
    // run the destructor and the deadlock case would go untested.
    probes.set(std::move(probe));
    probes.set(nullptr);  // the cell held the last reference

    Cell<long> counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each increment reads and writes inside one update(), so 4 threads × 10000 gives
            // exactly 40000. A get() followed by a set() could lose increments between the two
            // calls.
            for (int i = 0; i < 10000; ++i)
                counter.update([](long& value) { ++value; });
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter.get(), 40000);
}

// A worker that notes change after change while the UI thread takes them: the loop is woken at
// most once per take (and once more), and whatever the worker wrote before its last note is seen
// once the UI thread takes it.
TEST(ChangeSignal, WakesOnceUntilTakenAndShowsWhatWasWrittenBeforeIt) {
    std::atomic<int> wakes{0};
    ChangeSignal signal([&] { wakes.fetch_add(1); });
    EXPECT_FALSE(signal.take());
    signal.note();
    signal.note();
    EXPECT_EQ(wakes.load(), 1) << "a second change before the take wakes nobody";
    EXPECT_TRUE(signal.pending());
    EXPECT_TRUE(signal.take());
    EXPECT_FALSE(signal.pending());
    EXPECT_FALSE(signal.take());

    Cell<int> value(0);
    // The flag is down at this point, so the count restarts in step with it and the worker's first
    // note must wake.
    wakes = 0;
    constexpr int changes = 20000;
    std::thread worker([&] {
        for (int i = 1; i <= changes; ++i) {
            // The value has to be written before the note. In the other order the last take could
            // read 19999, no further note would come, and the loop below would never end.
            value.set(i);
            signal.note();
        }
    });
    int takes = 0, seen = 0;
    // The loop ends on the last value, not on a number of takes, because notes merge: 5, 6 and 7
    // may be covered by one take that reads 7.
    while (seen != changes) {
        if (signal.take()) {
            ++takes;
            seen = value.get();
        }
    }
    // The count is final only after the join. A take for an earlier note may already read 20000,
    // and the worker's last note then raises the flag once more with no take after it, hence the
    // `+ 1` below.
    worker.join();
    // Each wake-up raised the flag from down, and only a take puts it down again.
    EXPECT_LE(wakes.load(), takes + 1);
    EXPECT_GE(wakes.load(), 1);
}

TEST(BoundedQueue, TrySendReportsFullAndLeavesTheItemWithTheCaller) {
    auto [tx, rx] = bounded_queue<std::string>(2);
    std::string first = "a", second = "b", third = "c";
    EXPECT_TRUE(tx.try_send(std::move(first)).has_value());
    EXPECT_TRUE(tx.try_send(std::move(second)).has_value());
    auto refused = tx.try_send(std::move(third));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason, TrySendError::full);
    EXPECT_EQ(refused.error().item, "c");  // handed back

    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx.try_recv().value(), "a");  // first in, first out
    // Taking "a" freed one of the two slots, so the refused string can be moved out of the error
    // and sent again. It lines up behind "b".
    EXPECT_TRUE(tx.try_send(std::move(refused.error().item)).has_value());
    EXPECT_EQ(rx.try_recv().value(), "b");
    EXPECT_EQ(rx.try_recv().value(), "c");
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
}

// Items that belong together (a key's press and its release) go in together or not at all.
TEST(BoundedQueue, TrySendAllQueuesEveryItemOrNone) {
    auto [tx, rx] = bounded_queue<int>(3);
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(tx.try_send(2).has_value());
    // A const array can only be copied from, so the same pair can be offered again after the
    // refusal.
    const int pair[] = {3, 4};
    EXPECT_EQ(tx.try_send_all(pair).error(), TrySendError::full) << "one slot for two items";
    EXPECT_EQ(rx.size(), 2u) << "neither was queued";
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_TRUE(tx.try_send_all(pair).has_value());
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().value(), 4);
    // The queue is empty here, yet the answer is false: this asks about the senders, not about the
    // items.
    EXPECT_FALSE(rx.senders_gone());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.senders_gone());
    auto [tx2, rx2] = bounded_queue<int>(3);
    { auto gone = std::move(rx2); }
    EXPECT_EQ(tx2.try_send_all(pair).error(), TrySendError::closed);
}

TEST(BoundedQueue, ClosesForTheReceiverOnlyWhenTheLastSenderIsGoneAndTheQueueIsDrained) {
    auto [tx, rx] = bounded_queue<int>(4);
    // The optional lets the second sender be destroyed at a chosen point with reset().
    std::optional<QueueSender<int>> copy(tx);
    ASSERT_TRUE(tx.try_send(1).has_value());
    ASSERT_TRUE(copy->try_send(2).has_value());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);  // a copy still lives
    ASSERT_TRUE(copy->try_send(3).has_value());
    copy.reset();
    EXPECT_EQ(rx.try_recv().value(), 3);  // what was queued is still delivered
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
    // On an open, empty queue recv() would wait; once closed and drained it returns nullopt
    // instead.
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BoundedQueue, AssignmentKeepsTheCountOfSendersAndClosesWhatItReplaces) {
    auto [tx, rx] = bounded_queue<int>(4);
    auto [other_tx, other_rx] = bounded_queue<int>(4);
    // The other queue now has two senders. The assignment below must drop one, so that destroying
    // `other_tx` drops the last; a missed release would show as `empty` instead of `closed`.
    QueueSender<int> copy = other_tx;
    copy = tx;  // lets go of the other queue, holds this one
    { auto gone = std::move(other_tx); }
    EXPECT_EQ(other_rx.try_recv().error(), RecvError::closed);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);  // `copy` still sends
    ASSERT_TRUE(copy.try_send(5).has_value());
    { auto gone = std::move(copy); }
    EXPECT_EQ(rx.try_recv().value(), 5);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);

    auto [first_tx, first_rx] = bounded_queue<int>(1);
    auto [second_tx, second_rx] = bounded_queue<int>(1);
    // From here `first_rx` reads the second queue, which is why the 9 sent through `second_tx`
    // arrives at it.
    first_rx = std::move(second_rx);  // the first queue loses its receiver
    EXPECT_TRUE(first_tx.is_closed());
    EXPECT_FALSE(second_tx.is_closed());
    ASSERT_TRUE(second_tx.try_send(9).has_value());
    EXPECT_EQ(first_rx.try_recv().value(), 9);
}

TEST(BoundedQueue, DroppingTheReceiverClosesItForSendersIncludingOneWaitingForRoom) {
    auto [tx, rx] = bounded_queue<int>(1);
    // Fills the only slot, so the next send has to wait.
    ASSERT_TRUE(tx.send(1));
    // Starts as true, so that false after the join can only come from send().
    std::atomic<bool> send_result{true};
    std::thread blocked([&, sender = tx] mutable { send_result = sender.send(2); });
    // The sleep makes blocking likely, not certain. If the thread starts late, send(2) meets a
    // closed queue and still returns false, so the result does not depend on timing.
    std::this_thread::sleep_for(20ms);  // let it block on the full queue
    { auto gone = std::move(rx); }
    blocked.join();
    EXPECT_FALSE(send_result);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3).error().reason, TrySendError::closed);
    EXPECT_FALSE(tx.send(4));
}

TEST(BoundedQueue, DroppingTheReceiverDestroysQueuedItemsAtOnce) {
    // An acknowledgement travels inside a queued item; the runner polls its receiving end.
    // Its destructor also looks at the queue, which deadlocks unless items die outside its lock.
    struct Input {
        std::string text;
        OneshotSender<bool> done;
        QueueSender<Input>* queue = nullptr;
        Input(std::string t, OneshotSender<bool> d, QueueSender<Input>* q)
            : text(std::move(t)), done(std::move(d)), queue(q) {}
        // Clearing the source's pointer keeps the destructor of a moved-from shell away from the
        // queue; only the item that holds the content looks at it.
        Input(Input&& other) noexcept
            : text(std::move(other.text)),
              done(std::move(other.done)),
              queue(std::exchange(other.queue, nullptr)) {}
        // Items can be move-constructed but not assigned, so the queue has to manage without
        // assignment.
        Input& operator=(Input&&) = delete;
        ~Input() {
            if (queue) (void)queue->is_closed();
        }
    };
    auto [tx, rx] = bounded_queue<Input>(4);
    auto [done_tx, done_rx] = oneshot<bool>();
    ASSERT_TRUE(tx.try_send(Input("ls\n", std::move(done_tx), &tx)).has_value());
    // `empty` rather than `sender_gone` shows that the sending end is still alive inside the
    // queued item.
    EXPECT_EQ(done_rx.try_recv().error(), OneshotError::empty);
    { auto gone = std::move(rx); }
    // The worker's sending end is alive, yet the acknowledgement can never come.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(done_rx.try_recv().error(), OneshotError::sender_gone);
}

TEST(BoundedQueue, BlockingSendWaitsForRoomAndKeepsEachProducersOrder) {
    constexpr int producers = 4;
    // 20000 items pass through 8 slots, so the producers are made to wait for room again and
    // again.
    constexpr int per_producer = 5000;
    auto [tx, rx] = bounded_queue<std::pair<int, int>>(8);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([p, sender = tx] mutable {
            for (int i = 0; i < per_producer; ++i) {
                if (!sender.send({p, i})) return;
            }
        });
    }
    { auto last = std::move(tx); }  // the threads hold the only senders now

    // Holds the number due next from each producer. After {2, 0} and {2, 1}, next[2] is 2, so {2,
    // 3} would clear `ordered`. Items of different producers may mix freely.
    std::vector<int> next(producers, 0);
    int received = 0;
    bool ordered = true;
    // Ends when the last thread has destroyed its sender and the queue is drained. A sender kept
    // in this thread would leave recv() waiting forever.
    while (auto item = rx.recv()) {
        ordered = ordered && item->second == next[static_cast<std::size_t>(item->first)];
        next[static_cast<std::size_t>(item->first)] = item->second + 1;
        ++received;
        EXPECT_LE(rx.size(), 8u);
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(received, producers * per_producer);
}

TEST(BoundedQueue, WaitDescriptorIsReadableExactlyWhileThereIsSomethingToTake) {
    auto [tx, rx] = bounded_queue<int>(4);
    ASSERT_TRUE(tx.try_send(1).has_value());
    const auto fd = rx.wait_fd();  // created after an item was queued: starts readable
    ASSERT_TRUE(fd.has_value()) << fd.error();
    EXPECT_TRUE(readable_now(*fd));
    ASSERT_TRUE(rx.try_recv().has_value());
    // Were it still readable with nothing to take, a poll loop would spin.
    EXPECT_FALSE(readable_now(*fd));
    ASSERT_TRUE(tx.try_send(2).has_value());
    ASSERT_TRUE(tx.try_send(3).has_value());
    EXPECT_TRUE(readable_now(*fd));
    ASSERT_TRUE(rx.try_recv().has_value());
    EXPECT_TRUE(readable_now(*fd));  // one left
    ASSERT_TRUE(rx.try_recv().has_value());
    EXPECT_FALSE(readable_now(*fd));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(readable_now(*fd));  // closed: the loop must wake to notice
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(BoundedQueue, APollLoopReceivesEverythingAndEndsWhenTheSenderGoes) {
    // Two slots for 1000 items make the queue fill and empty often, which puts the descriptor's
    // changes under test.
    auto [tx, rx] = bounded_queue<int>(2);
    const auto fd = rx.wait_fd();
    ASSERT_TRUE(fd.has_value());
    std::thread producer([sender = std::move(tx)] mutable {
        for (int i = 0; i < 1000; ++i) {
            if (!sender.send(i)) return;
        }
    });
    int expected = 0;
    bool closed = false;
    while (!closed) {
        pollfd entry{.fd = *fd, .events = POLLIN, .revents = 0};
        // The 5 second limit keeps a lost wake-up from blocking poll() forever.
        ASSERT_EQ(::poll(&entry, 1, 5000), 1) << "the loop was never woken";
        // One wake-up may stand for several items, so the queue is read until it reports an error:
        // `empty` leads back to poll(), `closed` ends both loops.
        while (true) {
            auto item = rx.try_recv();
            if (item) {
                EXPECT_EQ(*item, expected++);
                continue;
            }
            closed = item.error() == RecvError::closed;
            break;
        }
    }
    producer.join();
    EXPECT_EQ(expected, 1000);
}

TEST(Oneshot, DeliversOneValueOrReportsTheSenderGone) {
    {
        auto [tx, rx] = oneshot<std::string>();
        EXPECT_EQ(rx.try_recv().error(), OneshotError::empty);
        EXPECT_TRUE(tx.send("sent"));
        EXPECT_FALSE(tx.send("again"));  // one value only
        EXPECT_EQ(rx.try_recv().value(), "sent");
        // `tx` still exists, but its one value has been taken and nothing more can come, so the
        // answer is the same as for a destroyed sender.
        EXPECT_EQ(rx.try_recv().error(), OneshotError::sender_gone);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.try_recv().error(), OneshotError::sender_gone);
        EXPECT_EQ(rx.recv().error(), OneshotError::sender_gone);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(Oneshot, RecvWaitsForTheOtherThread) {
    // The second pass sends nothing: the sender dies with the thread's lambda, and that alone has
    // to end the wait in recv().
    for (bool sends : {true, false}) {
        auto [tx, rx] = oneshot<int>();
        std::thread worker([sends, sender = std::move(tx)] mutable {
            std::this_thread::sleep_for(10ms);
            if (sends) sender.send(42);
        });
        const auto result = rx.recv();
        worker.join();
        if (sends) {
            EXPECT_EQ(result.value(), 42);
        } else {
            EXPECT_EQ(result.error(), OneshotError::sender_gone);
        }
    }
}

}  // namespace
}  // namespace remote
