#include "host/port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// A message as the relay hands it over: Send, then Flush once its lock is
// released.
void Put(Port& p, std::string message) {
  p.Send(std::move(message));
  p.Flush();
}

// A bound on waits that should end at once, so that a fault fails the test
// instead of hanging it.
constexpr auto kPatience = 30s;

// Passes writes to the pipe, and lets a test wait until a write has begun and
// see the errors it returned.
class WatchedSink : public base::Writer {
 public:
  explicit WatchedSink(base::Writer& inner) : inner_(inner) {}

  base::Status Write(std::string_view bytes) override {
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    cv_.notify_all();
    base::Status st = inner_.Write(bytes);
    std::lock_guard lock(mu_);
    if (!st.ok()) errors_.push_back(st.error());
    return st;
  }

  bool MayWait(size_t n) override { return inner_.MayWait(n); }

  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<base::Error> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  base::Writer& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  std::vector<base::Error> errors_;
};

// Reads frames from the pipe on a thread of its own until the pipe ends.
class FrameReader {
 public:
  explicit FrameReader(base::Reader& r)
      : thread_([this, &r] {
          for (;;) {
            base::Result<std::string> frame = nativemsg::Read(r);
            std::lock_guard lock(mu_);
            if (!frame.ok()) {
              end_ = frame.error();
              break;
            }
            frames_.push_back(std::move(*frame));
            cv_.notify_all();
          }
          cv_.notify_all();
        }) {}
  ~FrameReader() { Join(); }

  bool WaitFrames(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return frames_.size() >= n || end_; });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::optional<base::Error> end() {
    std::lock_guard lock(mu_);
    return end_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::optional<base::Error> end_;
  std::thread thread_;
};

struct PipeEnds {
  std::unique_ptr<platform::File> read, write;
};

PipeEnds OpenPipe() {
  auto p = platform::MakePipe();
  if (!p.ok()) ADD_FAILURE() << p.error().text();
  return {std::move(p->first), std::move(p->second)};
}

// A port whose writer thread writes into a real pipe. The port wakes the test
// the way it wakes the session loop.
class PortTest : public ::testing::Test {
 protected:
  // A write to a closed pipe is an error, not a signal.
  static void SetUpTestSuite() { platform::PrepareStdio(); }

  // Ends every thread, also after a failed assertion.
  void TearDown() override {
    if (!reader_) pipe_.read.reset();  // a write stuck on the full pipe fails now
    Finish(0ms);
  }

  void StartWriter() {
    writer_ = std::thread([this] { p.WriteLoop(frames_); });
  }
  void JoinWriter() {
    if (writer_.joinable()) writer_.join();
  }
  void StartReader() { reader_.emplace(*pipe_.read); }

  // Drains the port with `span`, lets the writer and then the reader end, and
  // returns the frames read.
  std::vector<std::string> Finish(std::chrono::milliseconds span = kPatience) {
    p.Drain(span);
    JoinWriter();
    pipe_.write->Close();
    if (!reader_) return {};
    reader_->Join();
    return reader_->frames();
  }

  // Waits as the session loop does until the port posts a fatal error.
  std::optional<base::Error> WaitDead() {
    std::unique_lock lock(mu_);
    std::optional<base::Error> dead;
    cv_.wait_for(lock, kPatience, [&] { return (dead = p.TakeDead()).has_value(); });
    return dead;
  }
  int WakeUps() {
    std::lock_guard lock(mu_);
    return wake_ups_;
  }

  // Sends a frame larger than the pipe's buffer and waits until the writer
  // is in its write: from then on it is stuck until the pipe is read.
  void JamWriter() {
    StartWriter();
    Put(p, std::string(nativemsg::kMaxWriteSize, 'j'));
    ASSERT_TRUE(sink_.WaitStarted(1));
  }

  PipeEnds pipe_ = OpenPipe();
  std::optional<FrameReader> reader_;
  WatchedSink sink_{*pipe_.write};
  nativemsg::Writer frames_{sink_};
  std::mutex mu_;
  std::condition_variable cv_;
  int wake_ups_ = 0;
  Port p{[this] {
    std::lock_guard lock(mu_);
    ++wake_ups_;
    cv_.notify_all();
  }};

 private:
  std::thread writer_;
};

TEST_F(PortTest, FullQueueMeansTheBrowserStoppedReading) {
  JamWriter();
  for (size_t i = 0; i < Port::kCapacity; ++i) Put(p, "{\"n\":" + std::to_string(i) + "}");
  EXPECT_TRUE(p.Open());
  EXPECT_EQ(WakeUps(), 0);
  EXPECT_FALSE(p.TakeDead());

  Put(p, "{\"n\":\"one too many\"}");
  EXPECT_FALSE(p.Open());
  std::optional<base::Error> dead = p.TakeDead();
  ASSERT_TRUE(dead);
  EXPECT_TRUE(dead->Is(StoppedReading()));
  EXPECT_EQ(dead->text(), "browser stopped reading stdout");
  EXPECT_EQ(WakeUps(), 1);

  // The stuck write now fails too, but only the first fatal error is posted.
  Put(p, "{}");
  pipe_.read.reset();
  JoinWriter();
  ASSERT_EQ(sink_.errors().size(), 1u);
  EXPECT_EQ(sink_.started(), 1) << "messages behind a failed write were written";
  EXPECT_FALSE(p.TakeDead());
  EXPECT_EQ(WakeUps(), 1);
}

// A writer that has not come round to the queue yet (not scheduled, say) is
// late, not stuck: what waits for it is queued, and it writes the whole
// backlog in one write where the pipe tells it has room (Linux); elsewhere
// one message per write.
TEST_F(PortTest, LateWriterGetsEverythingInOneWrite) {
  std::vector<std::string> want;
  for (size_t i = 0; i < 3 * Port::kCapacity; ++i) {
    want.push_back("{\"n\":" + std::to_string(i) + "}");
    Put(p, want.back());
  }
  EXPECT_TRUE(p.Open());
  EXPECT_FALSE(p.TakeDead());
  const bool pipe_tells_room = !pipe_.write->MayWait(1);  // before the writer uses the pipe

  StartReader();
  StartWriter();
  ASSERT_TRUE(reader_->WaitFrames(want.size()));
  EXPECT_EQ(sink_.started(), pipe_tells_room ? 1 : static_cast<int>(want.size()));
  EXPECT_EQ(Finish(), want);
  EXPECT_FALSE(p.TakeDead());
  EXPECT_EQ(WakeUps(), 0);
}

// A backlog the pipe has no room for goes one message per write, so that a
// browser that stopped reading leaves one message stuck in the write and the
// backlog counted against kCapacity, as when there was no backlog.
TEST_F(PortTest, BacklogWithoutRoomGoesOneMessagePerWrite) {
  const size_t backlog = 200;
  for (size_t i = 0; i < backlog; ++i) Put(p, std::string(1024, 'k'));  // three times the pipe
  StartWriter();
  ASSERT_TRUE(sink_.WaitStarted(1));
  size_t more = 0;
  while (p.Open() && more < Port::kMaxQueued) {
    Put(p, "{}");
    ++more;
  }
  EXPECT_LT(more, Port::kMaxQueued - backlog) << "only the bound on what waits ended it";
  std::optional<base::Error> dead = p.TakeDead();
  ASSERT_TRUE(dead);
  EXPECT_TRUE(dead->Is(StoppedReading()));
}

// Without a writer inside a write, what waits is bounded in messages and in
// bytes; past either bound the port fails as for a browser that stopped
// reading, and what was queued is still written.
TEST_F(PortTest, LateWriterBacklogIsBounded) {
  struct Case {
    const char* name;
    size_t message_bytes;
    size_t held;
  };
  const Case cases[] = {
      {"messages", 16, Port::kMaxQueued},
      {"bytes", 64 * 1024, Port::kMaxQueuedBytes / (64 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeEnds pipe = OpenPipe();
    FrameReader reader(*pipe.read);
    nativemsg::Writer frames(*pipe.write);
    Port port;
    for (size_t i = 0; i < c.held; ++i) Put(port, std::string(c.message_bytes, 'm'));
    EXPECT_TRUE(port.Open());
    EXPECT_FALSE(port.TakeDead());

    Put(port, "{\"n\":\"one too many\"}");
    EXPECT_FALSE(port.Open());
    std::optional<base::Error> dead = port.TakeDead();
    ASSERT_TRUE(dead);
    EXPECT_TRUE(dead->Is(StoppedReading()));

    std::thread writer([&] { port.WriteLoop(frames); });
    port.Drain(kPatience);
    writer.join();
    pipe.write->Close();
    reader.Join();
    EXPECT_EQ(reader.frames().size(), c.held);
  }
}

TEST_F(PortTest, WriteErrorClosesThePort) {
  pipe_.read.reset();
  Put(p, "{\"n\":1}");
  Put(p, "{\"n\":2}");
  Put(p, "{\"n\":3}");
  StartWriter();

  std::optional<base::Error> dead = WaitDead();
  ASSERT_TRUE(dead);
  ASSERT_EQ(sink_.errors().size(), 1u);
  const base::Error cause = sink_.errors()[0];
  EXPECT_TRUE(dead->Is(cause));
  EXPECT_EQ(dead->text(), "writing stdout: " + cause.text());
  EXPECT_FALSE(p.Open());
  Put(p, "{}");

  // The writer has ended: drain does not wait for its span.
  const auto start = std::chrono::steady_clock::now();
  p.Drain(kPatience);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  JoinWriter();
  EXPECT_EQ(sink_.started(), 1) << "messages behind a failed write were written";
  EXPECT_EQ(WakeUps(), 1);
}

TEST_F(PortTest, TooLargeMessageIsAWriteError) {
  StartWriter();
  Put(p, std::string(nativemsg::kMaxWriteSize + 1, 'x'));
  std::optional<base::Error> dead = WaitDead();
  ASSERT_TRUE(dead);
  EXPECT_TRUE(dead->Is(nativemsg::TooLarge()));
  EXPECT_EQ(dead->text(), "writing stdout: native message too large: 1048577 bytes");
  EXPECT_FALSE(p.Open());
}

// Of a backlog taken at once, what comes before a message too large to frame
// is written; it and what follows are not.
TEST_F(PortTest, TooLargeMessageEndsItsBacklog) {
  Put(p, "{\"n\":1}");
  Put(p, std::string(nativemsg::kMaxWriteSize + 1, 'x'));
  Put(p, "{\"n\":3}");
  StartReader();
  StartWriter();
  std::optional<base::Error> dead = WaitDead();
  ASSERT_TRUE(dead);
  EXPECT_TRUE(dead->Is(nativemsg::TooLarge()));
  EXPECT_EQ(Finish(), std::vector<std::string>{"{\"n\":1}"});
}

TEST_F(PortTest, DrainGivesUpOnAStuckWriter) {
  JamWriter();
  Put(p, "{\"queued\":true}");
  const auto span = 200ms;
  const auto start = std::chrono::steady_clock::now();
  p.Drain(span);
  EXPECT_GE(std::chrono::steady_clock::now() - start, span);

  // After the drain everything is dropped, without failing the port.
  EXPECT_FALSE(p.Open());
  Put(p, "{\"late\":true}");
  p.Reply(ErrorMsg{kBadMessage});
  EXPECT_FALSE(p.TakeDead());
  EXPECT_EQ(WakeUps(), 0);
}

TEST_F(PortTest, MessagesArriveInOrderAndDrainFlushesThem) {
  StartReader();
  StartWriter();
  const ReadyMsg ready{"1.1.0", kProtocolVersion, 50123, {"192.168.1.20"}};
  p.Reply(ready);
  std::vector<std::string> want = {Encode(ready)};
  // Rounds of a full queue's worth each, so that the queue never overflows
  // however far the writer lags; the last round is left to the drain.
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(reader_->WaitFrames(want.size()));
    for (size_t i = 0; i < Port::kCapacity; ++i) {
      want.push_back("{\"n\":" + std::to_string(want.size()) + "}");
      Put(p, want.back());
    }
  }
  EXPECT_EQ(Finish(), want);
  ASSERT_TRUE(reader_->end());
  EXPECT_TRUE(reader_->end()->Is(base::EndOfInput()));
  EXPECT_FALSE(p.TakeDead());
}

TEST_F(PortTest, SendAfterDrainIsDropped) {
  StartReader();
  StartWriter();
  Put(p, "{\"n\":1}");
  p.Drain(kPatience);
  Put(p, "{\"n\":2}");
  EXPECT_FALSE(p.Open());
  EXPECT_EQ(Finish(), std::vector<std::string>{"{\"n\":1}"});
  EXPECT_FALSE(p.TakeDead());
  EXPECT_EQ(WakeUps(), 0);
}

// "<sender> <index>", the message of one of several concurrent senders.
std::string Tagged(int sender, int i) {
  std::string m = std::to_string(sender);
  m += ' ';
  m += std::to_string(i);
  return m;
}

TEST_F(PortTest, ConcurrentSendersKeepTheirOwnOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = Port::kCapacity / kSenders;  // never more than the queue holds
  StartReader();
  StartWriter();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([this, s] {
      for (int i = 0; i < kEach; ++i) Put(p, Tagged(s, i));
    });
  }
  for (std::thread& t : senders) t.join();

  int next[kSenders] = {};
  for (const std::string& f : Finish()) {
    int s = f[0] - '0';
    ASSERT_TRUE(s >= 0 && s < kSenders) << f;
    EXPECT_EQ(f, Tagged(s, next[s]));
    ++next[s];
  }
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kEach);
  EXPECT_FALSE(p.TakeDead());
}

TEST_F(PortTest, SetClosedDropsSilently) {
  StartReader();
  StartWriter();
  p.SetClosed();
  EXPECT_FALSE(p.Open());
  Put(p, "{}");
  p.Reply(BoundMsg{"abc"});
  EXPECT_TRUE(Finish().empty());
  EXPECT_EQ(sink_.started(), 0);
  EXPECT_FALSE(p.TakeDead());
  EXPECT_EQ(WakeUps(), 0);
}

}  // namespace
}  // namespace host
