// The WebSocket connection: one upgraded socket, from the 101 answer to its
// close. Its reader turns the bytes read into frames and hands each message
// to the Dispatcher; its writer takes what the dispatcher queued on the Conn
// and writes it in gathered batches; the control replies (pong, the answer
// to a close frame, the 1002 and 1009 closes) go ahead of queued frames, and
// nothing is written after a close frame. All of it runs on the I/O thread.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "relay/conn.h"
#include "relay/http_server.h"
#include "relay/wsframe.h"

namespace relay {

namespace {

using clock = std::chrono::steady_clock;

constexpr clock::time_point kNever = clock::time_point::max();
constexpr size_t kReadMin = 2048;
constexpr size_t kReadMax = ws::kReadLimit + 14;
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

  clock::time_point Earliest() const { return std::min({write, control, grace}); }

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
    armed_at_ = write = control = grace = kNever;
  }

 private:
  asio::steady_timer timer_;
  clock::time_point armed_at_ = kNever;
};

class WsConn final : public Tracked, public ConnIO, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(HttpServer::Impl& http, tcp::socket sock) : http_(http), sock_(std::move(sock)), deadlines_(http.io) {
    pos_ = http_.ws_conns.insert(http_.ws_conns.end(), this);
  }

  ~WsConn() {
    if (c_) c_->Detach();
    http_.ws_conns.erase(pos_);
  }

  // HELLO first, then every message read.
  void Start(std::string remote) {
    c_ = http_.dispatcher->Greet(std::move(remote), this);
    Read();
  }

  // The I/O thread stops: nothing reaches this connection any more.
  void Stop() override { c_->Detach(); }

  // ConnIO, called with the Server's lock held from any thread.
  void Wake() override { Post(&WsConn::Pump); }
  void Drop() override { Post(&WsConn::CloseSocket); }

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

  bool ReaderEnded() const { return state_ == State::kReaderEnded || state_ == State::kClosed; }
  bool SocketClosed() const { return state_ == State::kSocketClosed || state_ == State::kClosed; }

  void Post(void (WsConn::*step)()) {
    if (auto self = weak_from_this().lock()) {
      asio::post(http_.io, [self = std::move(self), step] { ((*self).*step)(); });
    }
  }

  // ---- Reading

  void Read() {
    if (SocketClosed()) {
      End(-1);
      return;
    }
    if (grow_buffer_ || !rbuf_) {
      rcap_ = rbuf_ ? std::min(rcap_ * 2, kReadMax) : kReadMin;
      rbuf_ = std::make_unique<char[]>(rcap_);
      grow_buffer_ = false;
    }
    sock_.async_read_some(asio::buffer(rbuf_.get(), rcap_),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            self->OnRead(ec, n);
                          });
  }

  void OnRead(const error_code& ec, size_t n) {
    if (ec) {
      // The peer ending the TCP connection without a close frame is 1006;
      // anything else, a local close included, has no code.
      End(ec == asio::error::eof && !SocketClosed() ? ws::kCloseAbnormal : -1);
      return;
    }
    grow_buffer_ = n == rcap_ && rcap_ < kReadMax;
    pending_ = std::string_view(rbuf_.get(), n);
    Process();
  }

  // Handles the events in the bytes read; pauses while a control reply is
  // on its way and reads more when the bytes are used up.
  void Process() {
    int messages = 0;
    while (!ReaderEnded()) {
      if (SocketClosed()) {
        End(-1);
        return;
      }
      if (control_) return;  // AfterControl resumes
      std::optional<ws::Event> ev = reader_.Next(pending_);
      if (!ev) {
        Read();
        return;
      }
      bool message = ev->kind == ws::Event::Kind::kMessage;
      OnEvent(*ev);
      if (message && ++messages == kBurst && !pending_.empty()) {
        // More messages were read at once: let the writers woken by these
        // run first, so a burst does not pile up in the queues.
        Post(&WsConn::Process);
        return;
      }
    }
  }

  void OnEvent(ws::Event& ev) {
    using K = ws::Event::Kind;
    switch (ev.kind) {
      case K::kMessage:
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
  // leaves the sessions, the writer stops (queued frames are dropped) and
  // the socket closes once a control reply on its way is out.
  void End(int code) {
    state_ = SocketClosed() ? State::kClosed : State::kReaderEnded;
    http_.dispatcher->Closed(c_, code);
    if (!control_) CloseSocket();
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
      CloseSocket();
      return;
    }
    Process();
  }

  void Pump() {
    if (SocketClosed() || writing_ != Writing::kNone) return;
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
    if (!c_->Take(batch_)) return;
    deadlines_.write = clock::now() + http_.limits.write;
    ArmFor(deadlines_.write);
    if (batch_.front().close) {
      writing_ = Writing::kClose;
      OutFrame& f = batch_.front();
      f.data = ws::EncodeControl(ws::kClose, ws::ClosePayload(f.code, f.close_reason));
      asio::async_write(sock_, asio::buffer(f.data),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          self->OnWritten(ec);
                        });
      return;
    }
    // Every text message waiting goes out in one gathered write.
    writing_ = Writing::kTexts;
    hdrs_.resize(batch_.size() * ws::kMaxHeaderSize);
    for (size_t i = 0; i < batch_.size(); ++i) {
      uint8_t* h = hdrs_.data() + i * ws::kMaxHeaderSize;
      bufs_.push_back(asio::buffer(h, ws::EncodeHeader(h, ws::kText, batch_[i].data.size())));
      bufs_.push_back(asio::buffer(batch_[i].data));
    }
    WriteSome();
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
      size_t frame_before = sent_ / 2;
      // Whole buffers written (an empty payload's too), then part of one.
      for (; sent_ < bufs_.size() && n >= bufs_[sent_].size(); ++sent_) n -= bufs_[sent_].size();
      if (n > 0) bufs_[sent_] += n;
      if (sent_ < bufs_.size()) {
        if (sent_ / 2 != frame_before) {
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
        if (state_ == State::kOpen) state_ = State::kClosing;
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

  // The one place the network connection closes.
  void CloseSocket() {
    if (SocketClosed()) return;
    state_ = ReaderEnded() ? State::kClosed : State::kSocketClosed;
    error_code ignored;
    // Cancelling first ends a stuck read or write on every system: Wine's
    // closesocket leaves overlapped operations pending.
    sock_.cancel(ignored);
    sock_.close(ignored);
    deadlines_.Stop();
    if (control_ && writing_ != Writing::kControl) {
      // A reply that was waiting behind a frame: gone with the socket. A
      // reader paused for it goes on and ends.
      DropControl();
      if (!ReaderEnded()) Post(&WsConn::Process);
    }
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
  std::unique_ptr<char[]> rbuf_;
  size_t rcap_ = 0;
  bool grow_buffer_ = false;
  std::string_view pending_;  // read and not yet through reader_
  // Set once a text message was not valid UTF-8: later messages are dropped.
  bool ignore_messages_ = false;

  Writing writing_ = Writing::kNone;
  std::vector<OutFrame> batch_;           // the frames being written
  std::vector<uint8_t> hdrs_;             // their frame headers
  std::vector<asio::const_buffer> bufs_;  // header and payload of each
  size_t sent_ = 0;                       // bufs_ before this one are written
  std::optional<std::string> control_;    // a control reply waiting or being written
  Deadlines deadlines_;
};

}  // namespace

void ServeWebSocket(HttpServer::Impl& http, tcp::socket sock, std::string remote) {
  std::make_shared<WsConn>(http, std::move(sock))->Start(std::move(remote));
}

}  // namespace relay
