#include "relay/slots.h"

namespace relay {

Slots::~Slots() {
  // Connections leave as they end with the I/O context, before this; any
  // left are let go.
  for (List* l : {&live_, &ending_}) {
    l->clear_and_dispose([](Slot* s) { s->in_ = Slot::In::kNone; });
  }
}

bool Slots::Admit(Slot& s) {
  if (live_.size() >= cap_) {
    Slot* old = ChooseEvictee(live_);
    if (old == nullptr) return false;
    Ending(*old);
    old->Vacate();
  }
  // Now fewer than cap_ are live: cutting those on their way out makes room.
  while (size() >= cap_ + closing_ && !ending_.empty()) {
    Slot& first = ending_.front();
    Leave(first);
    first.Cut();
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
