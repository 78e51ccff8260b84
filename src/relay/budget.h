// The memory that peers make the relay hold before they have sent a whole
// request or message: request headers not yet complete (and a request's
// header until its body has been read), WebSocket messages not yet joined.
// Each connection's own limits (a header of 1 MiB, a message of 64 KiB)
// bound one peer; InputBudget bounds their sum, so that the many
// connections one LAN host can open cannot take the machine's memory.
//
// Every connection that can hold such input is a Holder and states what it
// holds through Charge before its memory grows. When a charge would take the
// total past the budget, the budget makes room by evicting other holders:
// the one that holds the most first, among equals the one that began holding
// earliest; never the one that asks. So a phone that sends a 40 kB message in
// the middle of a flood still gets through: the flood's connections hold
// more. Only when evicting all others would not make room is the asking
// holder refused.
//
// All holders live on the relay's I/O thread; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace relay {

class InputBudget {
 public:
  // 16 MiB: room for 16 request headers at their 1 MiB limit, or 256
  // messages at their 64 KiB limit, at once, far more than the phones and
  // browsers of one household ever have under way, while the relay under a
  // flood from 1,000 connections stays under about 48 MiB resident: the
  // budget, the allocator's slack around it, the state of each connection,
  // and the program itself (about 3 MiB).
  static constexpr size_t kDefault = 16 << 20;

  class Holder {
   public:
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    size_t held() const { return held_; }

   protected:
    explicit Holder(InputBudget& budget) : budget_(budget) {}
    // Releases what is still charged.
    ~Holder();

    // Sets what this holder holds to `bytes`, more or less than before.
    // Growing past the budget evicts other holders first; false when even
    // that leaves no room, and the charge stays as it was.
    bool Charge(size_t bytes);

    // The budget has taken this holder's charge away: give up what it holds
    // now and end the connection as its own limit would. Called from
    // another holder's Charge, so it must neither charge nor end this
    // holder's life before returning.
    virtual void Evict() = 0;

   private:
    friend class InputBudget;
    InputBudget& budget_;
    size_t held_ = 0;
    uint64_t since_ = 0;  // when it began holding, in the order of charges
    size_t index_ = 0;    // its place in the budget's holders_ while held_ > 0
  };

  explicit InputBudget(size_t limit) : limit_(limit) {}

  size_t limit() const { return limit_; }
  size_t total() const { return total_; }

 private:
  void Add(Holder& h);
  void Remove(Holder& h);
  // The holder to evict before `asking`: nullptr when none is left.
  Holder* Largest(const Holder& asking) const;

  size_t limit_;
  size_t total_ = 0;
  uint64_t next_ = 0;
  std::vector<Holder*> holders_;  // those holding something
};

}  // namespace relay
