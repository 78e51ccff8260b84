/*
 * Keeps a running total equal to the sum of the holders' charges, and a list of just those whose
 * charge is not zero. A growing charge first evicts the largest others until it fits, then books
 * the new amount. Destroying a holder gives back what it still has charged.
 */
#include "relay/budget.h"

namespace relay {

InputBudget::Holder::~Holder() {
  if (held_ > 0) {
    budget_.total_ -= held_;
    budget_.Remove(*this);
  }
}

bool InputBudget::Holder::Charge(size_t bytes) {
  InputBudget& b = budget_;
  if (bytes > held_) {
    if (bytes > b.limit_) return false;  // over the whole budget alone
    size_t more = bytes - held_;
    while (b.total_ + more > b.limit_) {
      Holder* victim = b.Largest(*this);
      if (victim == nullptr) return false;
      b.total_ -= victim->held_;
      // Cleared before Evict, so the victim's destructor subtracts nothing a second time.
      victim->held_ = 0;
      b.Remove(*victim);
      victim->Evict();
    }
  }
  b.total_ = b.total_ - held_ + bytes;
  if (held_ == 0 && bytes > 0) {
    since_ = b.next_++;
    b.Add(*this);
  } else if (held_ > 0 && bytes == 0) {
    b.Remove(*this);
  }
  held_ = bytes;
  return true;
}

void InputBudget::Add(Holder& h) {
  h.index_ = holders_.size();
  holders_.push_back(&h);
}

// The last holder fills the gap, which changes the list's order but avoids shifting.
void InputBudget::Remove(Holder& h) {
  Holder* last = holders_.back();
  holders_[h.index_] = last;
  last->index_ = h.index_;
  holders_.pop_back();
}

InputBudget::Holder* InputBudget::Largest(const Holder& asking) const {
  Holder* best = nullptr;
  for (Holder* h : holders_) {
    if (h == &asking) continue;
    if (best == nullptr || h->held_ > best->held_ || (h->held_ == best->held_ && h->since_ < best->since_)) {
      best = h;
    }
  }
  return best;
}

}  // namespace relay
