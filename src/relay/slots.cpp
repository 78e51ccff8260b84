#include "relay/slots.h"

namespace relay {

Slots::~Slots() {
  // The connections end with the I/O context, before or after this.
  for (List* l : {&live_, &ending_}) {
    l->clear_and_dispose([](Slot* s) { s->in_ = Slot::In::kNone; });
  }
}

bool Slots::Admit(Slot& s) {
  if (size() >= cap_) {
    Room<Slot> room = ChooseRoom(ending_, live_);
    switch (room.by) {
      case RoomBy::kCut:
        Leave(*room.who);
        room.who->Cut();
        break;
      case RoomBy::kEvict:
        Ending(*room.who);
        room.who->Vacate();
        break;
      case RoomBy::kRefuse:
        return false;
    }
  }
  live_.push_back(s);
  s.in_ = Slot::In::kLive;
  return true;
}

void Slots::Ending(Slot& s) {
  if (s.in_ != Slot::In::kLive) return;
  live_.erase(live_.iterator_to(s));
  ending_.push_back(s);
  s.in_ = Slot::In::kEnding;
}

void Slots::Leave(Slot& s) {
  if (s.in_ == Slot::In::kNone) return;
  List& l = s.in_ == Slot::In::kLive ? live_ : ending_;
  l.erase(l.iterator_to(s));
  s.in_ = Slot::In::kNone;
}

void Slots::Replace(Slot& from, Slot& to) {
  if (from.in_ == Slot::In::kNone) return;
  List& l = from.in_ == Slot::In::kLive ? live_ : ending_;
  l.insert(l.iterator_to(from), to);
  to.in_ = from.in_;
  Leave(from);
}

}  // namespace relay
