// The connections the relay serves at once, HTTP and WebSocket alike, from
// their accept to the close of their socket. Each holds a descriptor, and a
// process may open only so many: past that, accepting fails and a phone that
// comes then gets no answer at all. Slots keeps them under a cap, and at the
// cap a new connection is still served while another can make room: the
// oldest connection that is not paired, that is not in a session with both
// of its parties (in the native session: with the bound extension), is
// evicted. A WebSocket connection then gets the close frame 1013 "try again
// later" after its pending frames, an HTTP connection is closed at once. Only
// when every slot is held by a paired connection is the new one refused.
//
// So a phone that registers, the newest connection, gets in however many
// idle connections a stranger holds, and a phone in a session with the
// browser's extension is never evicted for a stranger.
//
// Connections on their way out (evicted, or closing by themselves: a close
// frame or a last answer going out, the peer's answer awaited) no longer
// count against the cap, but they still hold their descriptors: beyond the
// cap at most `closing` of them are kept, and when one more would be, the one
// that began to end first is closed at once. The sockets open never exceed
// cap + closing.
//
// Connections are kept in two intrusive lists, so that every step is O(1)
// but the choice of whom to evict, which passes over the paired connections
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
    // Evicted: ends in order with close 1013, or at once.
    virtual void Vacate() = 0;
    // On its way out, and one too many: closes its socket now.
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

  Slots(size_t cap, size_t closing) : cap_(cap), closing_(closing) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  ~Slots();

  // Connections with a socket open, those on their way out included.
  size_t size() const { return live_.size() + ending_.size(); }

  // A new connection takes the newest slot, another making room at the cap.
  // False when it is refused: the caller closes it.
  bool Admit(Slot& s);
  // `s` is on its way out: it no longer counts against the cap.
  void Ending(Slot& s);
  // The socket of `s` has closed; again is harmless.
  void Leave(Slot& s);
  // `to` takes the place of `from`: an upgraded connection keeps its age.
  void Replace(Slot& from, Slot& to);

 private:
  size_t cap_;
  size_t closing_;
  List live_;    // oldest first
  List ending_;  // in the order they began to end
};

// Whom to evict at the cap, among connections oldest first: the oldest one
// that is not paired; none when all are.
template <class Live>
auto ChooseEvictee(Live& live) -> std::remove_reference_t<decltype(*live.begin())>* {
  for (auto& c : live) {
    if (!c.Paired()) return &c;
  }
  return nullptr;
}

}  // namespace relay
