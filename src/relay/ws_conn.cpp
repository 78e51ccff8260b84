// The WebSocket connection: one upgraded socket, from the 101 answer to its
// close. Its reader turns the bytes read into frames and hands each message
// to the Dispatcher; its writer takes what the dispatcher queued on the Conn
// and writes it in gathered batches; the control replies (pong, the answer
// to a close frame, the 1002 and 1009 closes) go ahead of queued frames, and
// nothing is written after a close frame. All of it runs on the I/O thread,
// but for one thing: a thread other than the I/O thread whose message woke a
// sleeping writer (the native side's, with an ACK for the phone) writes it
// at once itself, borrowing the writer, and saves the hand-over.
//
// The connection keeps no read buffer of its own: it waits until the socket
// is readable, reads into the I/O thread's buffer and takes the events out at
// once. What a peer can make it hold is the message being joined and, while
// the reader pauses, the bytes read and not yet taken; both are charged to
// the input budget, which may evict the connection (it then ends as an
// over-long message does). It ends in order: after its last frame it shuts
// down its sending side and reads and drops what still comes for a moment,
// so that the peer sees that frame and the end of the stream, not a reset.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "relay/conn.h"
#include "relay/http_server.h"
#include "relay/wsframe.h"

namespace relay {

namespace {

using clock = std::chrono::steady_clock;

constexpr clock::time_point kNever = clock::time_point::max();
// Messages of one read handled before the writers they woke get their turn:
// few enough that a burst leaves room in a 32-item queue, enough that those
// writers send several at once.
constexpr int kBurst = 8;


// A connection's time limits over its one timer, which is armed for the
// earliest that matters. A deadline that is not running is kNever. A
// deadline that moves later does not re-arm the timer: it fires early and
// the connection re-arms it for what is left.
class Deadlines {
 public:
  explicit Deadlines(asio::io_context& io) : timer_(io) {}

  clock::time_point write = kNever;    // the frame being written must be out
  clock::time_point control = kNever;  // a control reply waiting behind a write
  clock::time_point grace = kNever;    // after our close frame, the peer's time to answer
  clock::time_point drain = kNever;    // the end: what the peer still sends is dropped until then

  clock::time_point Earliest() const { return std::min({write, control, grace, drain}); }

  // Makes the timer fire by `t`, calling `on_fire` then.
  template <class F>
  void Arm(clock::time_point t, F on_fire) {
    if (t >= armed_at_) return;
    armed_at_ = t;
    timer_.expires_at(t);
    timer_.async_wait([on_fire = std::move(on_fire)](const error_code& ec) {
      if (!ec) on_fire();
    });
  }

  // On the timer's firing: false for a wait that ended just as the timer
  // was re-armed; otherwise true, and the timer is unarmed.
  bool Fired(clock::time_point now) {
    if (now < armed_at_) return false;
    armed_at_ = kNever;
    return true;
  }

  // The socket is closed: no deadline matters any more.
  void Stop() {
    timer_.cancel();
    armed_at_ = write = control = grace = drain = kNever;
  }

 private:
  asio::steady_timer timer_;
  clock::time_point armed_at_ = kNever;
};

class WsConn final : public Tracked,
                     public ConnIO,
                     public InputBudget::Holder,
                     public Woken,
                     public Slots::Slot,
                     public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(HttpServer::Impl& http, tcp::socket sock)
      : Holder(http.budget), http_(http), sock_(std::move(sock)), deadlines_(http.io) {
    pos_ = http_.ws_conns.insert(http_.ws_conns.end(), this);
    // A message being joined is charged before its room is taken.
    reader_.may_hold = [this](size_t bytes) { return Charge(bytes + spill_.capacity()); };
  }

  ~WsConn() {
    if (c_) c_->Detach();
    http_.slots.Leave(*this);
    http_.ws_conns.erase(pos_);
  }

  // HELLO first, then every message read.
  void Start(std::string remote) {
    c_ = http_.dispatcher->Greet(std::move(remote), this);
    error_code ignored;
    sock_.non_blocking(true, ignored);
    WaitReadable();
  }

  // The I/O thread stops: nothing reaches this connection any more.
  void Stop() override { c_->Detach(); }

  // ConnIO, called with the Server's lock held from any thread.
  void Wake() override {
    if (!http_.io.get_executor().running_in_this_thread()) {
      flush_due_.store(true, std::memory_order_relaxed);  // this thread's Flush comes next
    } else if (http_.handling > 0) {  // inside Process
      http_.woken.push_back(shared_from_this());
    } else {
      Post(&WsConn::PumpWriter);
    }
  }

  // ConnIO, without the lock.
  std::shared_ptr<ConnIO> Hold() override { return weak_from_this().lock(); }
  void Flush() override {
    if (!flush_due_.exchange(false, std::memory_order_acq_rel)) return;  // not woken off the I/O thread
    uint8_t lendable = kLendable;
    if (owner_.compare_exchange_strong(lendable, kLent, std::memory_order_acquire, std::memory_order_relaxed)) {
      WriteLent();
    } else {
      Post(&WsConn::PumpWriter);
    }
  }

  // Woken, on the I/O thread.
  void PumpWriter() override { Pump(); }
  void Drop() override { Post(&WsConn::CloseSocket); }

  // Slots::Slot.
  bool Paired() const override { return c_ && c_->Paired(); }
  void Vacate() override {
    http_.log->Warn("connection evicted", {{"remote", c_->remote}});
    c_->Evict();
  }
  void Cut() override { CloseSocket(); }

 private:
  // Where the connection is in its life; it only moves down this list,
  // kClosing and kReaderEnded being skippable.
  enum class State {
    kOpen,          // reading and writing
    kClosing,       // our close frame is out: nothing more is written; the
                    // reader goes on until the peer answers or the grace ends
    kReaderEnded,   // the reader is done and the connection has left the
                    // sessions; the socket stays until a control reply is out
    kSocketClosed,  // the socket was closed under a running reader, which
                    // ends at its next step
    kClosed,        // the reader is done and the socket closed
  };
  // The write in flight.
  enum class Writing { kNone, kTexts, kClose, kControl };
  // Who has the writer: its state (writing_, the batch), the right to write
  // to the socket and to shut it down or close it. The I/O thread has it,
  // and lends it while the writer sleeps (kLendable) to a thread that woke
  // it (Flush). The I/O thread takes it back before it writes, shuts down or
  // closes the socket; while it is lent, it asks (kLentAsked) and what it
  // wanted waits for Resume, which the borrower posts as it gives it back.
  enum : uint8_t { kIoThread, kLendable, kLent, kLentAsked };

  bool ReaderEnded() const { return state_ == State::kReaderEnded || state_ == State::kClosed; }
  bool SocketClosed() const { return state_ == State::kSocketClosed || state_ == State::kClosed; }

  void Post(void (WsConn::*step)()) {
    if (auto self = weak_from_this().lock()) {
      asio::post(http_.io, [self = std::move(self), step] { ((*self).*step)(); });
    }
  }

  // ---- Reading

  // The bytes read are used up: the next read when the socket is readable.
  // The wait itself reports a socket that already is (on Linux it re-arms
  // the descriptor), so a fast sender takes its turn with the others and a
  // quiet one costs no read that finds nothing.
  void ReadMore() {
    ReleaseSpill();
    WaitReadable();
  }

  void Read() {
    if (ReaderEnded()) return;
    if (SocketClosed()) {
      End(-1);
      return;
    }
    error_code ec;
    size_t n = sock_.read_some(asio::buffer(http_.read_buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      WaitReadable();
      return;
    }
    if (ec) {
      // The peer ending the TCP connection without a close frame is 1006;
      // anything else, a local close included, has no code.
      End(ec == asio::error::eof && !SocketClosed() ? ws::kCloseAbnormal : -1);
      return;
    }
    pending_ = std::string_view(http_.read_buf, n);
    Process();
  }

  // One wait at a time, for the reader or, at the end, for the drain.
  void WaitReadable() {
    if (waiting_ || SocketClosed()) return;
    waiting_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->waiting_ = false;
      if (self->draining_) {
        self->Drain(ec);
      } else if (self->ReaderEnded()) {
        return;
      } else if (ec) {
        self->End(-1);
      } else {
        self->Read();
      }
    });
  }

  // While one lives, the writers that the dispatch wakes wait in
  // http_.woken, and the native side's extension for the messages relayed
  // to it; the outermost sends on them as it ends, when no lock is held.
  class Handling {
   public:
    explicit Handling(HttpServer::Impl& http) : http_(http) { ++http_.handling; }
    ~Handling() {
      if (--http_.handling > 0) return;
      http_.dispatcher->Flush();
      std::vector<std::shared_ptr<Woken>> woken;
      woken.swap(http_.woken);
      for (const std::shared_ptr<Woken>& w : woken) w->PumpWriter();
      woken.clear();
      if (http_.woken.empty()) http_.woken.swap(woken);  // keeps the room for next time
    }

   private:
    HttpServer::Impl& http_;
  };

  // Handles the events in the bytes read; pauses while a control reply is
  // on its way and reads more when the bytes are used up.
  void Process() {
    Handling handling(http_);
    int messages = 0;
    while (!ReaderEnded()) {
      if (SocketClosed()) {
        End(-1);
        return;
      }
      if (control_) {  // AfterControl resumes
        KeepPending();
        return;
      }
      if (evicted_) {
        // Room was made for another connection's input: this one ends as an
        // over-long message does.
        http_.log->Warn("input budget exceeded", {{"remote", c_->remote}});
        ws::Event too_big{ws::Event::Kind::kTooBig, false, 0, {}};
        OnEvent(too_big);
        return;
      }
      std::optional<ws::Event> ev = reader_.Next(pending_);
      if (!ev) {
        ReadMore();
        return;
      }
      bool message = ev->kind == ws::Event::Kind::kMessage;
      OnEvent(*ev);
      if (message && ++messages == kBurst && !pending_.empty()) {
        // More messages were read at once: let the writers woken by these
        // run first, so a burst does not pile up in the queues.
        KeepPending();
        Post(&WsConn::Process);
        return;
      }
    }
  }

  // The reader pauses with bytes left: they move out of the shared buffer.
  void KeepPending() {
    if (pending_.empty() || pending_in_spill_) return;
    spill_.assign(pending_);
    pending_ = spill_;
    pending_in_spill_ = true;
    if (!Charge(reader_.held() + spill_.capacity())) evicted_ = true;
  }

  void ReleaseSpill() {
    pending_ = {};
    if (!pending_in_spill_) return;
    pending_in_spill_ = false;
    std::string().swap(spill_);
    Charge(reader_.held());
  }

  // InputBudget::Holder: what is held goes now, the connection ends at the
  // reader's next step.
  void Evict() override {
    evicted_ = true;
    reader_.Stop();
    pending_ = {};
    pending_in_spill_ = false;
    std::string().swap(spill_);
    Post(&WsConn::Process);
  }

  void OnEvent(ws::Event& ev) {
    using K = ws::Event::Kind;
    switch (ev.kind) {
      case K::kMessage:
        // The message is whole: what the reader held is the dispatcher's now.
        Charge(spill_.capacity());
        if (ignore_messages_) return;
        if (!http_.dispatcher->Receive(c_, std::move(ev.data), ev.binary)) ignore_messages_ = true;
        return;
      case K::kPing:
        QueueControl(ws::EncodeControl(ws::kPong, ev.data));
        return;
      case K::kPong:
        return;
      case K::kClose:
        QueueControl(ws::EncodeControl(ws::kClose, ws::ClosePayload(ev.code, {})));
        End(ev.code);
        return;
      case K::kFault:
        QueueControl(ws::EncodeControl(ws::kClose, ws::ClosePayload(ws::kCloseProtocolError, ev.data)));
        End(-1);
        return;
      case K::kTooBig:
        QueueControl(ws::EncodeControl(ws::kClose, ws::ClosePayload(ws::kCloseTooBig, {})));
        End(-1);
        return;
    }
  }

  // The one place the connection ends: the reader is done. The connection
  // leaves the sessions, gives up what it holds, the writer stops (queued
  // frames are dropped) and the connection finishes once a control reply on
  // its way is out.
  void End(int code) {
    state_ = SocketClosed() ? State::kClosed : State::kReaderEnded;
    http_.slots.Ending(*this);
    deadlines_.grace = kNever;
    reader_.Stop();
    pending_ = {};
    pending_in_spill_ = false;
    std::string().swap(spill_);
    Charge(0);
    http_.dispatcher->Closed(c_, code);
    if (!control_) Finish();
  }

  // ---- Writing: one write at a time; a control reply goes ahead of queued
  // frames, and nothing follows a close frame.

  void QueueControl(std::string frame) {
    if (state_ != State::kOpen) return;
    control_ = std::move(frame);
    deadlines_.control = clock::now() + http_.limits.control;
    ArmFor(deadlines_.control);
    Pump();
  }

  void DropControl() {
    control_.reset();
    deadlines_.control = kNever;
  }

  // The control reply was written, failed, timed out or was dropped.
  void AfterControl() {
    if (ReaderEnded()) {
      Finish();
      return;
    }
    Process();
  }

  void Pump() {
    if (SocketClosed() || !TakeWriter() || writing_ != Writing::kNone) return;
    if (control_) {
      if (clock::now() >= deadlines_.control) {
        DropControl();
        AfterControl();
        return;
      }
      writing_ = Writing::kControl;
      deadlines_.write = deadlines_.control;  // the same limit, now for the write
      deadlines_.control = kNever;
      asio::async_write(sock_, asio::buffer(*control_),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          self->OnWritten(ec);
                        });
      return;
    }
    if (state_ != State::kOpen) return;
    Conn::Taken taken = c_->Take(batch_);
    if (taken == Conn::Taken::kNothing) {
      // The writer sleeps: a thread that wakes it may write itself.
      owner_.store(kLendable, std::memory_order_release);
      return;
    }
    if (taken == Conn::Taken::kClose) {
      deadlines_.write = clock::now() + http_.limits.write;
      ArmFor(deadlines_.write);
      writing_ = Writing::kClose;
      http_.slots.Ending(*this);
      OutFrame& f = batch_.front();
      f.data = ws::EncodeControl(ws::kClose, ws::ClosePayload(f.code, f.close_reason));
      asio::async_write(sock_, asio::buffer(f.data),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          self->OnWritten(ec);
                        });
      return;
    }
    // Every text message waiting goes out in one gathered write, tried at
    // once: what the socket takes now needs no handler and no timer.
    writing_ = Writing::kTexts;
    LayOut();
    error_code ec;
    size_t n = WriteNow(ec);
    if (!ec && n < asio::buffer_size(bufs_)) {
      deadlines_.write = clock::now() + http_.limits.write;
      ArmFor(deadlines_.write);
    }
    OnWroteSome(ec, n);
  }

  // The batch as one gathered write: each frame's header, then its payload.
  void LayOut() {
    hdrs_.resize(batch_.size() * ws::kMaxHeaderSize);
    for (size_t i = 0; i < batch_.size(); ++i) {
      uint8_t* h = hdrs_.data() + i * ws::kMaxHeaderSize;
      bufs_.push_back(asio::buffer(h, ws::EncodeHeader(h, ws::kText, batch_[i].data.size())));
      bufs_.push_back(asio::buffer(batch_[i].data));
    }
  }

  // Writes what the socket takes now of what is left, without waiting.
  size_t WriteNow(error_code& ec) {
    size_t n = sock_.write_some(std::span(bufs_).subspan(sent_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {}, n = 0;
    return n;
  }

  // Counts `n` more bytes written: whole buffers (an empty payload's too),
  // then part of one. True when a frame after the first was begun.
  bool Advance(size_t n) {
    size_t frame_before = sent_ / 2;
    for (; sent_ < bufs_.size() && n >= bufs_[sent_].size(); ++sent_) n -= bufs_[sent_].size();
    if (n > 0) bufs_[sent_] += n;
    return sent_ / 2 != frame_before;
  }

  // Writes what is left of the batch. Each frame has the write limit from
  // the moment its first byte can go, as if written alone.
  void WriteSome() {
    sock_.async_write_some(std::span(bufs_).subspan(sent_),
                           [self = shared_from_this()](const error_code& ec, size_t n) {
                             self->OnWroteSome(ec, n);
                           });
  }

  void OnWroteSome(const error_code& ec, size_t n) {
    if (!ec) {
      bool next_frame = Advance(n);
      if (sent_ < bufs_.size()) {
        if (next_frame) {
          deadlines_.write = clock::now() + http_.limits.write;
          ArmFor(deadlines_.write);
        }
        if (!SocketClosed()) {
          WriteSome();
          return;
        }
      }
    }
    bufs_.clear();
    sent_ = 0;
    OnWritten(ec ? ec : SocketClosed() ? asio::error::operation_aborted : error_code());
  }

  void OnWritten(const error_code& ec) {
    Writing kind = writing_;
    writing_ = Writing::kNone;
    deadlines_.write = kNever;
    batch_.clear();
    switch (kind) {
      case Writing::kControl:
        control_.reset();
        if (ec) CloseSocket();
        Pump();  // frames queued while the reply went out
        AfterControl();
        return;
      case Writing::kClose:
        // A failure is ignored; the peer gets the grace period to answer.
        // Nothing more is written.
        if (state_ == State::kOpen) state_ = State::kClosing;
        ShutdownSend();
        deadlines_.grace = clock::now() + http_.limits.close_grace;
        ArmFor(deadlines_.grace);
        if (control_) {
          // Nothing follows a close frame: a reply that waited behind it is
          // dropped.
          DropControl();
          AfterControl();
          return;
        }
        Pump();
        return;
      case Writing::kTexts:
        if (ec) {
          CloseSocket();
          return;
        }
        Pump();
        return;
      case Writing::kNone:
        return;
    }
  }

  // The end in order: the sending side shut down after the last frame, what
  // the peer still sends read and dropped for at most Limits::drain and
  // drain_bytes, then the socket closed. A write still under way (the reader
  // failed while writing) is not waited for: the socket closes at once, as
  // for a write that fails or a queue that overflows.
  void Finish() {
    if (SocketClosed() || draining_) return;
    if (!TakeWriter()) {
      finish_wanted_ = true;
      return;
    }
    if (writing_ != Writing::kNone) {
      CloseSocket();
      return;
    }
    draining_ = true;
    ShutdownSend();
    deadlines_.drain = clock::now() + http_.limits.drain;
    ArmFor(deadlines_.drain);
    Drain({});
  }

  void Drain(const error_code& ec) {
    if (SocketClosed()) return;
    if (!ec && http_.DrainSome(sock_, drained_)) {
      WaitReadable();
      return;
    }
    CloseSocket();
  }

  void ShutdownSend() {
    if (send_shut_ || SocketClosed()) return;
    send_shut_ = true;
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // The one place the network connection closes.
  void CloseSocket() {
    if (SocketClosed()) return;
    state_ = ReaderEnded() ? State::kClosed : State::kSocketClosed;
    bool writer = TakeWriter();
    if (writer) {
      CloseNow();
    } else {
      close_wanted_ = true;
    }
    deadlines_.Stop();
    http_.slots.Leave(*this);
    http_.ConnectionEnded();
    if (control_ && !(writer && writing_ == Writing::kControl)) {
      // A reply that was waiting behind a frame: gone with the socket. A
      // reader paused for it goes on and ends.
      DropControl();
      if (!ReaderEnded()) Post(&WsConn::Process);
    }
  }

  void CloseNow() {
    close_wanted_ = false;
    error_code ignored;
    // Cancelling first ends a stuck read or write on every system: Wine's
    // closesocket leaves overlapped operations pending.
    sock_.cancel(ignored);
    sock_.close(ignored);
  }

  // ---- The writer lent to another thread

  // On the I/O thread: true when it has the writer; otherwise it has asked
  // for it back, and Resume follows.
  bool TakeWriter() {
    uint8_t o = owner_.load(std::memory_order_acquire);
    for (;;) {
      if (o == kIoThread) return true;
      if (o == kLentAsked) return false;
      uint8_t to = o == kLendable ? kIoThread : kLentAsked;
      if (owner_.compare_exchange_weak(o, to, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return to == kIoThread;
      }
    }
  }

  // On the borrowing thread: writes every text message waiting while the
  // socket takes them at once. A write it cannot finish, a close item next
  // or an error goes back to the I/O thread with the writer.
  void WriteLent() {
    Conn::Taken taken;
    while ((taken = c_->TakeTexts(batch_)) == Conn::Taken::kTexts) {
      LayOut();
      error_code ec;
      Advance(WriteNow(ec));
      if (ec || sent_ < bufs_.size()) {
        writing_ = Writing::kTexts;
        lent_error_ = ec;
        GiveBack(true);
        return;
      }
      bufs_.clear();
      sent_ = 0;
      batch_.clear();
    }
    GiveBack(taken == Conn::Taken::kClose);
  }

  // On the borrowing thread: the writer is lendable again, or back on the
  // I/O thread when that asked meanwhile or has the rest to do.
  void GiveBack(bool rest) {
    uint8_t lent = kLent;
    if (!rest && owner_.compare_exchange_strong(lent, kLendable, std::memory_order_release,
                                                std::memory_order_relaxed)) {
      return;
    }
    owner_.store(kIoThread, std::memory_order_release);
    Post(&WsConn::Resume);
  }

  // The writer is back: what the I/O thread wanted while it was lent, then
  // the rest of the borrower's write, or what is queued.
  void Resume() {
    if (close_wanted_) CloseNow();
    if (finish_wanted_) {
      finish_wanted_ = false;
      Finish();
    }
    if (writing_ == Writing::kTexts) {
      error_code ec = std::exchange(lent_error_, {});
      if (!ec && !SocketClosed()) {
        deadlines_.write = clock::now() + http_.limits.write;
        ArmFor(deadlines_.write);
      }
      OnWroteSome(ec, 0);
      return;
    }
    Pump();
  }

  // ---- Deadlines

  void ArmFor(clock::time_point t) {
    if (SocketClosed()) return;
    deadlines_.Arm(t, [self = shared_from_this()] { self->OnTimer(); });
  }

  void OnTimer() {
    clock::time_point now = clock::now();
    if (!deadlines_.Fired(now)) return;
    if (now >= deadlines_.write) {
      CloseSocket();
      return;
    }
    if (now >= deadlines_.control) {
      DropControl();
      AfterControl();
      if (SocketClosed()) return;
    }
    if (now >= deadlines_.grace) {
      // The peer never answered our close frame: the reader ends, and the
      // connection with it.
      deadlines_.grace = kNever;
      if (!ReaderEnded()) {
        End(-1);
      } else {
        Finish();
      }
      if (SocketClosed()) return;
    }
    if (now >= deadlines_.drain) {
      CloseSocket();
      return;
    }
    ArmFor(deadlines_.Earliest());
  }

  HttpServer::Impl& http_;
  tcp::socket sock_;
  std::list<Tracked*>::iterator pos_;
  std::shared_ptr<Conn> c_;
  State state_ = State::kOpen;

  ws::FrameReader reader_;
  std::string_view pending_;  // read and not yet through reader_
  std::string spill_;         // pending_, while the reader pauses
  bool pending_in_spill_ = false;
  bool waiting_ = false;  // for the socket to become readable
  bool evicted_ = false;  // by the input budget
  bool send_shut_ = false;
  bool draining_ = false;
  size_t drained_ = 0;
  // Set once a text message was not valid UTF-8: later messages are dropped.
  bool ignore_messages_ = false;

  std::atomic<uint8_t> owner_{kIoThread};
  std::atomic<bool> flush_due_{false};  // woken off the I/O thread: its Flush comes
  bool close_wanted_ = false;           // CloseSocket, while the writer was lent
  bool finish_wanted_ = false;          // Finish, likewise
  // The writer's state, used by whoever has it (owner_).
  Writing writing_ = Writing::kNone;
  error_code lent_error_;                 // how the borrower's write failed
  std::vector<OutFrame> batch_;           // the frames being written
  std::vector<uint8_t> hdrs_;             // their frame headers
  std::vector<asio::const_buffer> bufs_;  // header and payload of each
  size_t sent_ = 0;                       // bufs_ before this one are written
  std::optional<std::string> control_;    // a control reply waiting or being written
  Deadlines deadlines_;
};

}  // namespace

void ServeWebSocket(HttpServer::Impl& http, tcp::socket sock, std::string remote, Slots::Slot& from) {
  auto c = std::make_shared<WsConn>(http, std::move(sock));
  http.slots.Replace(from, *c);
  c->Start(std::move(remote));
}

}  // namespace relay
