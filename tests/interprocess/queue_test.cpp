// Queue behaviour within one process (threads); the cross-process cases are in process_test.
#include "interprocess/queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <thread>

#include <opencv2/core.hpp>

#include "interprocess/event.h"
#include "interprocess/shared_counter.h"

namespace {

using interprocess::Damaged;
using interprocess::Empty;
using interprocess::Full;
using interprocess::Queue;

struct Item {
  int id = 0;
  std::string payload;
  template <typename F>
  void fields(F& f) {
    f(id, payload);
  }
};

class QueueTest : public testing::Test {
 protected:
  void SetUp() override { setenv("KESTROVIA_STANDIN_SYSTEM", "Windows", 1); }
  void TearDown() override { unsetenv("KESTROVIA_STANDIN_SYSTEM"); }
};

TEST_F(QueueTest, KeepsOrderForEverySizeAndBound) {
  // Sizes around the datagram limit and far beyond it, bounded and unbounded.
  const std::vector<std::size_t> sizes = {0, 1, 4000, 4096, 5000, 65000, 65536, 70000, 3 * 1024 * 1024};
  for (const std::size_t maxsize : {0u, 1u, 10u}) {
    Queue<Item> queue(maxsize);
    std::thread producer([&] {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        queue.put({static_cast<int>(i), std::string(sizes[i], static_cast<char>('a' + i))});
      }
    });
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const Item item = queue.get(true, 60.0);
      ASSERT_EQ(item.id, static_cast<int>(i)) << "maxsize " << maxsize;
      EXPECT_EQ(item.payload, std::string(sizes[i], static_cast<char>('a' + i)));
    }
    producer.join();
    EXPECT_EQ(queue.qsize(), 0);
  }
}

// A put copies: changing the image afterwards changes nothing that was put, whether the
// message is sent at once, queued in a file or kept in a backlog.
TEST_F(QueueTest, PutCopiesTheValue) {
  for (const std::size_t maxsize : {0u, 40u}) {
    Queue<cv::Mat> queue(maxsize);
    cv::Mat image(720, 1280, CV_8UC3);
    for (int i = 0; i < 30; ++i) {
      image.setTo(cv::Scalar(i, i, i));
      queue.put(image);
    }
    image.setTo(cv::Scalar(255, 255, 255));
    for (int i = 0; i < 30; ++i) {
      const cv::Mat got = queue.get(true, 60.0);
      ASSERT_EQ(cv::countNonZero(got.reshape(1) != i), 0) << "item " << i << " maxsize " << maxsize;
    }
  }
}

// Message files are used again once read; a reader racing the writer still gets every
// message as it was put.
TEST_F(QueueTest, ReusedMessageFilesNeverChangeAMessage) {
  for (const std::size_t maxsize : {0u, 3u}) {
    Queue<cv::Mat> queue(maxsize);
    constexpr int kFrames = 300;
    std::thread producer([&] {
      cv::Mat image(300, 300 + (maxsize == 0 ? 7 : 0), CV_8UC3);
      for (int i = 0; i < kFrames; ++i) {
        image.setTo(cv::Scalar::all(i % 251));
        queue.put(image);
      }
    });
    for (int i = 0; i < kFrames; ++i) {
      const cv::Mat got = queue.get(true, 60.0);
      ASSERT_EQ(cv::countNonZero(got.reshape(1) != i % 251), 0) << "frame " << i << " maxsize " << maxsize;
    }
    producer.join();
  }
}

// A large received image refers to its message in place: while it lives, its message file is
// not used again, so held images keep their content while the writer sends on, after the
// reader wrote into one, and after the queue itself is gone.
TEST_F(QueueTest, HeldImagesKeepTheirContent) {
  for (const std::size_t maxsize : {0u, 3u}) {
    std::vector<cv::Mat> held;
    {
      Queue<cv::Mat> queue(maxsize);
      std::thread producer([&] {
        cv::Mat image(720, 1280, CV_8UC3);
        for (int i = 0; i < 40; ++i) {
          image.setTo(cv::Scalar::all(i));
          queue.put(image);
        }
      });
      for (int i = 0; i < 40; ++i) {
        cv::Mat got = queue.get(true, 60.0);
        ASSERT_EQ(cv::countNonZero(got.reshape(1) != i), 0) << "frame " << i << " maxsize " << maxsize;
        if (i % 4 == 0) held.push_back(got);  // more than a writer keeps files
        if (i == 8) got.setTo(cv::Scalar::all(200));  // the reader draws on a held frame
      }
      producer.join();
    }
    for (std::size_t k = 0; k < held.size(); ++k) {
      const int expected = k == 2 ? 200 : static_cast<int>(4 * k);
      EXPECT_EQ(cv::countNonZero(held[k].reshape(1) != expected), 0) << "held " << k << " maxsize " << maxsize;
    }
  }
}

TEST_F(QueueTest, FullAndEmptyAtOnceAndAfterTimeOut) {
  Queue<Item> queue(2);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.full());
  EXPECT_THROW(queue.get_nowait(), Empty);
  EXPECT_THROW(queue.get(true, 0.05), Empty);
  EXPECT_THROW(queue.get(false, 10.0), Empty);
  queue.put_nowait({1, "a"});
  queue.put({2, "b"}, true, 0.05);
  EXPECT_TRUE(queue.full());
  EXPECT_FALSE(queue.empty());
  EXPECT_THROW(queue.put_nowait({3, "c"}), Full);
  EXPECT_THROW(queue.put({3, "c"}, true, 0.05), Full);
  EXPECT_THROW(queue.put({3, "c"}, false), Full);
  EXPECT_EQ(queue.qsize(), 2);
  EXPECT_EQ(queue.get_nowait().id, 1);
  EXPECT_FALSE(queue.full());
  EXPECT_EQ(queue.qsize(), 1);

  // A blocked put and a blocked get are woken by the other side.
  Queue<Item> one(1);
  one.put({1, ""});
  std::thread taker([&] { EXPECT_EQ(one.get(true, 60.0).id, 1); });
  one.put({2, ""}, true, 60.0);
  taker.join();
  std::thread giver([&] { one.put({3, ""}); });
  EXPECT_EQ(one.get(true, 60.0).id, 2);
  EXPECT_EQ(one.get(true, 60.0).id, 3);
  giver.join();
}

TEST_F(QueueTest, CloseJoinAndNoneHandles) {
  Queue<Item> queue(0);
  EXPECT_THROW(queue.join_thread(), std::logic_error);
  queue.put({1, std::string(200000, 'x')});
  queue.close();
  EXPECT_THROW(queue.put({2, ""}), std::logic_error);
  queue.join_thread();
  EXPECT_FALSE(queue.empty()) << "join_thread returned before the item was in the channel";
  EXPECT_EQ(queue.get_nowait().id, 1);

  Queue<Item> none;
  EXPECT_FALSE(none);
  EXPECT_THROW(none.put({1, ""}), std::logic_error);
  EXPECT_THROW(none.qsize(), std::logic_error);

  // Shared channels reach another process only as a worker's fields, never in a message.
  EXPECT_THROW(interprocess::encode_message(queue), std::logic_error);
  EXPECT_THROW(interprocess::encode_message(interprocess::Event::create()), std::logic_error);
}

TEST_F(QueueTest, QsizeIsUnsupportedForTheMacOSPersona) {
  Queue<Item> queue(0);
  queue.put({1, ""});
  EXPECT_EQ(queue.qsize(), 1);
  setenv("KESTROVIA_STANDIN_SYSTEM", "Darwin", 1);
  EXPECT_THROW(queue.qsize(), interprocess::QsizeUnsupported);
  unsetenv("KESTROVIA_STANDIN_SYSTEM");
  EXPECT_THROW(queue.qsize(), interprocess::QsizeUnsupported);  // Darwin is the default persona
}

// A damaged datagram is consumed and reported; the reader goes on with the next message.
TEST_F(QueueTest, DamagedMessagesAreReportedAndSkipped) {
  auto datagram = [](std::uint32_t magic, std::uint8_t kind, std::uint64_t length, std::vector<std::uint8_t> body) {
    std::vector<std::uint8_t> bytes(13 + body.size());
    std::memcpy(bytes.data(), &magic, 4);
    bytes[4] = kind;
    std::memcpy(bytes.data() + 5, &length, 8);
    std::copy(body.begin(), body.end(), bytes.begin() + 13);
    return bytes;
  };
  const std::uint32_t magic = 0x3151564B;
  std::vector<std::uint8_t> valid = interprocess::encode_message(Item{7, "whole"});
  std::vector<std::uint8_t> cut(valid.begin(), valid.end() - 2);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> damaged = {
      {"empty datagram", {}},
      {"short header", {0x4B, 0x56}},
      {"bad magic", datagram(0x12345678, 1, valid.size(), valid)},
      {"length beyond the datagram", datagram(magic, 1, valid.size() + 5, valid)},
      {"unknown kind", datagram(magic, 9, valid.size(), valid)},
      {"file kind without a file", datagram(magic, 2, 100, {})},
      {"writer stopped inside the value", datagram(magic, 1, cut.size(), cut)},
      {"another record type", datagram(magic, 1, 0, {})},
  };
  for (const std::size_t maxsize : {0u, 20u}) {
    Queue<Item> queue(maxsize);
    for (const auto& [name, bytes] : damaged) queue.channel().send_raw_for_test(bytes);
    queue.put({8, "after"});
    for (const auto& [name, bytes] : damaged) {
      EXPECT_THROW(queue.get(true, 60.0), Damaged) << name;
    }
    EXPECT_EQ(queue.get(true, 60.0).id, 8);
    EXPECT_EQ(queue.qsize(), 0);
    EXPECT_TRUE(queue.empty());
  }
}

// Several threads put and get at once: every item arrives once, and the depth counter
// ends at the true depth.
TEST_F(QueueTest, ConcurrentPutsAndGetsLoseNothingAndDepthConverges) {
  for (const std::size_t maxsize : {0u, 5u}) {
    Queue<Item> queue(maxsize);
    constexpr int kPutters = 4, kPerPutter = 400, kGetters = 3;
    // Items left at the end: some, and for the bounded queue no more than fit.
    const int left = maxsize == 0 ? 100 : static_cast<int>(maxsize);
    const int taken = kPutters * kPerPutter - left;
    std::vector<std::thread> threads;
    std::mutex seen_mutex;
    std::multiset<int> seen;
    for (int p = 0; p < kPutters; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerPutter; ++i) queue.put({p * kPerPutter + i, std::string(i % 7 == 0 ? 70000 : 10, 'p')});
      });
    }
    for (int g = 0; g < kGetters; ++g) {
      const int share = taken / kGetters + (g == 0 ? taken % kGetters : 0);
      threads.emplace_back([&, share] {
        for (int i = 0; i < share; ++i) {
          const int id = queue.get(true, 60.0).id;
          std::lock_guard lock(seen_mutex);
          seen.insert(id);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(queue.qsize(), left);
    for (int i = 0; i < left; ++i) seen.insert(queue.get(true, 60.0).id);
    EXPECT_EQ(queue.qsize(), 0);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPutters * kPerPutter));
    for (int id = 0; id < kPutters * kPerPutter; ++id) EXPECT_EQ(seen.count(id), 1u) << id;
  }
}

TEST(SharedCounter, AtomicUpdatesFromManyThreads) {
  interprocess::SharedCounter counter(5);
  EXPECT_FALSE(interprocess::SharedCounter());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter.add(1);
        counter.decrement_if_positive();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.load(), 5);
  counter.store(1);
  EXPECT_TRUE(counter.decrement_if_positive());
  EXPECT_FALSE(counter.decrement_if_positive());
  EXPECT_EQ(counter.load(), 0);
  interprocess::SharedCounter copy = counter;
  copy.add(3);
  EXPECT_EQ(counter.load(), 3);
}

TEST(Event, SetClearWaitAcrossThreads) {
  interprocess::Event event = interprocess::Event::create();
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait(0.01));
  std::thread setter([event]() mutable { event.set(); });
  EXPECT_TRUE(event.wait(60.0));
  setter.join();
  event.set();
  EXPECT_TRUE(event.is_set());
  event.clear();
  event.clear();
  EXPECT_FALSE(event.is_set());
}

}  // namespace
