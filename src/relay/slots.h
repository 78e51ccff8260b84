// The connections the relay serves at once, HTTP and WebSocket alike, from
// their accept to the close of their socket. Each holds a descriptor, and a
// process may open only so many: past that, accepting fails and a phone that
// comes then gets no answer at all. Slots keeps them under a cap, and at the
// cap a new connection is still served while another can make room:
//
//   1. a connection already on its way out (its close frame or last answer
//      going out, or the peer's answer awaited) is closed at once;
//   2. else the oldest connection that is not paired, that is not in a
//      session with both of its parties (in the native session: with the
//      bound extension), is evicted: a WebSocket connection gets the close
//      frame 1013 "try again later" after its pending frames, an HTTP
//      connection is closed;
//   3. else every slot is held by a paired connection, and the new one is
//      refused.
//
// So a phone that registers, the newest connection, gets in however many
// idle connections a stranger holds, and a phone in a session with the
// browser's extension is never evicted for a stranger. The sockets open never
// exceed the cap by more than one: the evicted connection, until the next
// accept closes it.
//
// Connections are kept in two intrusive lists, so that every step is O(1)
// but the choice in 2, which passes over the paired connections that are
// older than the one it takes. Everything here runs on the relay's I/O
// thread; Paired is set by the dispatcher under its lock and read here.
#pragma once

#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <type_traits>

namespace relay {

class Slots {
 public:
  // A connection in a slot; it leaves when its socket closes.
  class Slot : public boost::intrusive::list_base_hook<> {
   public:
    // In a session with both of its parties.
    virtual bool Paired() const = 0;
    // Chosen to make room (2): ends in order with close 1013, or at once.
    virtual void Vacate() = 0;
    // Chosen to make room while on its way out (1): closes its socket now.
    virtual void Cut() = 0;

   protected:
    Slot() = default;
    ~Slot() = default;

   private:
    friend class Slots;
    enum class In { kNone, kLive, kEnding };
    In in_ = In::kNone;
  };

  using List = boost::intrusive::list<Slot>;

  explicit Slots(size_t cap) : cap_(cap) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  ~Slots();

  size_t cap() const { return cap_; }
  // Connections holding a slot, those on their way out included.
  size_t size() const { return live_.size() + ending_.size(); }

  // A new connection takes the newest slot, another making room at the cap.
  // False when it is refused: the caller closes it.
  bool Admit(Slot& s);
  // `s` is on its way out: the first to go when room is needed.
  void Ending(Slot& s);
  // The socket of `s` has closed; again is harmless.
  void Leave(Slot& s);
  // `to` takes the place of `from`: an upgraded connection keeps its age.
  void Replace(Slot& from, Slot& to);

 private:
  size_t cap_;
  List live_;    // oldest first
  List ending_;  // in the order they began to end
};

// The choice at the cap (see Slots), over the connections on their way out
// in the order they began to end and the others oldest first.
enum class RoomBy { kCut, kEvict, kRefuse };
template <class T>
struct Room {
  RoomBy by;
  T* who = nullptr;  // the one to cut or evict
};

template <class Ending, class Live>
auto ChooseRoom(Ending& ending, Live& live) -> Room<std::remove_reference_t<decltype(*live.begin())>> {
  if (ending.begin() != ending.end()) return {RoomBy::kCut, &*ending.begin()};
  for (auto& c : live) {
    if (!c.Paired()) return {RoomBy::kEvict, &c};
  }
  return {RoomBy::kRefuse};
}

}  // namespace relay
