/*
 * Tests Channel<T>, a bounded queue shared by threads. send blocks while the queue is full and
 * returns false once closed, and receive blocks while it is empty and returns nullopt once closed
 * and drained. Items keep their order, close wakes every blocked sender and receiver, and a
 * capacity of 0 holds one item. Under concurrent producers and consumers, each item reaches
 * exactly one receiver.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace vls {
namespace {

// Waits (without a deadline the test relies on) until pred holds.
template <class P>
void wait_until(P pred) {
    while (!pred()) std::this_thread::yield();
}

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
    Channel<int> ch(3);
    EXPECT_EQ(ch.capacity(), 3u);
    EXPECT_TRUE(ch.send(1));
    EXPECT_TRUE(ch.send(2));
    EXPECT_TRUE(ch.send(3));
    EXPECT_EQ(ch.size(), 3u);
    ch.close();
    EXPECT_TRUE(ch.closed());
    EXPECT_FALSE(ch.send(4));  // refused once closed
    EXPECT_EQ(ch.receive(), 1);
    EXPECT_EQ(ch.receive(), 2);
    EXPECT_EQ(ch.receive(), 3);
    EXPECT_EQ(ch.receive(), std::nullopt);
    EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Channel, MoveOnlyItems) {
    Channel<std::unique_ptr<int>> ch(1);
    ASSERT_TRUE(ch.send(std::make_unique<int>(42)));
    auto got = ch.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 42);
}

TEST(Channel, SendWaitsWhileFull) {
    for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        Channel<int> ch(capacity);
        // Since 0 still holds one item, the producer's room+1 sends always block on the last one.
        const std::size_t room = capacity == 0 ? 1 : capacity;  // 0 counts as 1
        std::atomic<std::size_t> sent{0};
        std::thread producer([&] {
            for (std::size_t i = 0; i <= room; ++i) {
                ch.send(static_cast<int>(i));
                ++sent;
            }
        });
        // After room sends succeed, the producer must be stuck inside its final send.
        wait_until([&] { return sent.load() == room; });
        // However long we look, the extra item cannot get in while nothing is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(sent.load(), room) << "capacity " << capacity;
        EXPECT_EQ(ch.size(), room);
        // Taking one item frees a slot, so the blocked send completes and the size returns to
        // room.
        EXPECT_EQ(ch.receive(), 0);
        producer.join();
        EXPECT_EQ(sent.load(), room + 1);
        EXPECT_EQ(ch.size(), room);
    }
}

TEST(Channel, CloseWakesWaitingReceivers) {
    Channel<int> ch(2);
    std::atomic<int> ended{0};
    std::atomic<int> got_item{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < 4; ++i)
        receivers.emplace_back([&] {
            if (ch.receive().has_value()) ++got_item;
            ++ended;
        });
    // Gives the four receivers time to block on the empty channel; none may return before close.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ended.load(), 0);
    ch.close();
    for (auto& t : receivers) t.join();
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(got_item.load(), 0);
}

TEST(Channel, CloseWakesAWaitingSenderWhichDropsItsItem) {
    Channel<int> ch(1);
    ASSERT_TRUE(ch.send(7));
    std::atomic<int> result{-1};
    // Blocks because the single slot holds 7; close must make it return false without enqueuing 8.
    std::thread sender([&] { result = ch.send(8) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), -1);
    ch.close();
    sender.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(ch.receive(), 7);
    EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Channel, EveryItemReachesExactlyOneReceiver) {
    constexpr int producers = 4, consumers = 3, per_producer = 5000;
    Channel<int> ch(2);
    // One counter per item, indexed by its value, counts deliveries across all consumers; each
    // must end at 1.
    std::vector<std::atomic<int>> seen(producers * per_producer);
    std::vector<std::vector<int>> order(consumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            while (auto item = ch.receive()) {
                ++seen[static_cast<std::size_t>(*item)];
                order[static_cast<std::size_t>(c)].push_back(*item);
            }
        });
    std::vector<std::thread> senders;
    for (int p = 0; p < producers; ++p)
        senders.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(ch.send(p * per_producer + i));
        });
    for (auto& t : senders) t.join();
    // Closing only after every sender has joined lets the receivers drain all 20000 items before
    // they get nullopt.
    ch.close();
    for (auto& t : threads) t.join();

    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    // Each producer's items leave in the order they went in.
    for (const auto& got : order) {
        std::vector<int> last(producers, -1);
        for (int item : got) {
            // Values are p*per_producer+i, so e.g. 12345 / 5000 gives producer 2, and each
            // producer's values must rise within one consumer's list.
            const int p = item / per_producer;
            ASSERT_LT(last[static_cast<std::size_t>(p)], item);
            last[static_cast<std::size_t>(p)] = item;
        }
    }
}

}  // namespace
}  // namespace vls
