#include "common/PipeQueue.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

// Message i: its size, then i in every byte, so a lost, doubled, torn or
// reordered message shows in the bytes taken.
std::vector<uint8_t> Numbered(uint32_t i, size_t size) {
  std::vector<uint8_t> m(size, static_cast<uint8_t>(i));
  const uint32_t n = static_cast<uint32_t>(size);
  std::memcpy(m.data(), &n, 4);
  return m;
}

// Bounded real-time wait for a condition another thread makes true.
template <typename Pred>
bool Eventually(Pred pred) {
  return testsupport::WaitUntil(pred);
}

// A receive thread pushes while a dispatch thread takes, each at its own pace:
// what comes out is what went in, in order and whole, and the queue never
// held more than its limit.
TEST(PipeQueueTest, PushAndTakeOnTwoThreadsKeepOrderBytesAndTheBound) {
  struct Case {
    const char* name;
    size_t limit;
    std::vector<size_t> sizes;  // repeated in turn
    int messages;
    int pushPauseEvery;  // the pusher sleeps after every n-th message (0: never)
    int takePauseEvery;  // the taker sleeps after every n-th batch (0: never)
  } cases[] = {
      {"ping-pong pace", 1024, {64}, 2000, 1, 0},
      {"taker slower than pusher", 1024, {64, 200, 8}, 20000, 0, 3},
      {"pusher slower than taker", 4096, {1000, 24}, 5000, 7, 0},
      {"messages near the limit", 300, {300, 150, 151}, 3000, 0, 1},
      {"both at full speed", 64 * 1024, {8, 1500}, 30000, 0, 0},
  };
  for (const Case& c : cases) {
    PipeQueue q(c.limit);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < c.messages; ++i) sent.push_back(Numbered(static_cast<uint32_t>(i), c.sizes[i % c.sizes.size()]));

    auto pusher = std::async(std::launch::async, [&] {
      for (int i = 0; i < c.messages; ++i) {
        if (!q.Push(sent[i].data(), sent[i].size())) return false;
        if (c.pushPauseEvery && i % c.pushPauseEvery == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      q.Close();
      return true;
    });
    std::vector<uint8_t> batch;
    size_t next = 0, batches = 0;
    bool wrong = false;
    while (!wrong && q.TakeAll(batch)) {
      if (batch.empty() || (batch.size() > c.limit && batch.size() != sent[next].size())) wrong = true;
      for (size_t off = 0; !wrong && off < batch.size(); ++next) {
        uint32_t size = 0;
        std::memcpy(&size, batch.data() + off, 4);
        wrong = next >= sent.size() || size != sent[next].size() || off + size > batch.size() ||
                std::memcmp(batch.data() + off, sent[next].data(), size) != 0;
        off += size;
      }
      if (c.takePauseEvery && ++batches % c.takePauseEvery == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (wrong) q.EndDispatch();  // lets a pusher waiting for room give up
    EXPECT_TRUE(pusher.get()) << c.name;
    EXPECT_FALSE(wrong) << c.name << " at message " << next;
    EXPECT_EQ(next, sent.size()) << c.name;
    EXPECT_LE(q.PeakBytes(), c.limit) << c.name;
    EXPECT_EQ(q.HeldBytes(), 0u) << c.name;
  }
}

// A full queue holds its pusher until the dispatch thread takes the queue, and a
// dispatch thread that has gone to sleep on an empty queue wakes for the next push.
TEST(PipeQueueTest, FullQueueHoldsThePusherAndAnEmptyOneWakesItsTaker) {
  PipeQueue q(100);
  const auto a = Numbered(1, 60), b = Numbered(2, 60);
  ASSERT_TRUE(q.Push(a.data(), a.size()));
  std::atomic<bool> pushed{false};
  auto pusher = std::async(std::launch::async, [&] {
    const bool ok = q.Push(b.data(), b.size());
    pushed = true;
    return ok;
  });
  ASSERT_TRUE(Eventually([&] { return q.Pauses() == 1; }));
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.HeldBytes(), 60u);

  std::vector<uint8_t> batch;
  ASSERT_TRUE(q.TakeAll(batch));
  ASSERT_EQ(batch, a);  // b waited for room, so it cannot have come along
  // A lost wake-up shows as a failure, not a hang: the close releases the waiter.
  if (pusher.wait_for(std::chrono::seconds(10)) != std::future_status::ready) q.Close();
  EXPECT_TRUE(pusher.get());
  ASSERT_TRUE(q.TakeAll(batch));
  EXPECT_EQ(batch, b);

  // The taker looks for a moment, then sleeps; the push must still reach it.
  std::atomic<bool> taken{false};
  auto taker = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got;
    const bool ok = q.TakeAll(got);
    taken = true;
    return ok ? got : std::vector<uint8_t>{};
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken);
  ASSERT_TRUE(q.Push(a.data(), a.size()));
  if (taker.wait_for(std::chrono::seconds(10)) != std::future_status::ready) q.Close();
  EXPECT_EQ(taker.get(), a);
  EXPECT_EQ(q.Pauses(), 1u);
  EXPECT_EQ(q.PeakBytes(), 60u);
}

// A stop reaches both threads wherever they wait, and nothing is taken or
// queued after the dispatching has ended.
TEST(PipeQueueTest, CloseAndEndOfDispatchReleaseBothSides) {
  struct Case {
    const char* name;
    bool takerAsleep;  // else a pusher waits for room
    bool byClose;      // else the dispatch thread ends
  } cases[] = {
      {"close wakes a sleeping taker", true, true},
      {"close releases a waiting pusher", false, true},
      {"end of dispatch releases a waiting pusher", false, false},
  };
  for (const Case& c : cases) {
    PipeQueue q(100);
    const auto m = Numbered(3, 80);
    std::future<bool> waiter;
    if (c.takerAsleep) {
      waiter = std::async(std::launch::async, [&] {
        std::vector<uint8_t> got;
        return q.TakeAll(got);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      ASSERT_TRUE(q.Push(m.data(), m.size())) << c.name;
      waiter = std::async(std::launch::async, [&] { return q.Push(m.data(), m.size()); });
      ASSERT_TRUE(Eventually([&] { return q.Pauses() == 1; })) << c.name;
    }
    if (c.byClose) q.Close();
    else q.EndDispatch();
    EXPECT_FALSE(waiter.get()) << c.name;
    EXPECT_FALSE(q.Push(m.data(), m.size())) << c.name;
    std::vector<uint8_t> batch;
    if (c.byClose && !c.takerAsleep) {
      // What was queued before the close is still handed out, once.
      EXPECT_TRUE(q.TakeAll(batch)) << c.name;
      EXPECT_EQ(batch, m) << c.name;
    }
    EXPECT_FALSE(q.TakeAll(batch)) << c.name;
    EXPECT_TRUE(batch.empty()) << c.name;
  }
}

}  // namespace
