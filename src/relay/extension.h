// What the relay needs of the native side's extension port.
#pragma once

#include <string>

namespace relay {

// Open and Send are called with the relay's lock held, from any thread:
// they must not wait and must never call back into the relay. A lock they
// take comes after the relay's lock in the lock order.
class Extension {
 public:
  virtual ~Extension() = default;
  // True while the extension can still be written to.
  virtual bool Open() = 0;
  // Takes one complete message (a JSON document) for the extension; a message
  // that cannot be delivered is dropped inside. It may wait inside until
  // Flush.
  virtual void Send(std::string message) = 0;
  // Sends on what Send took. The relay calls it after Send once it has
  // released its lock, on the same thread; it must not wait for the browser.
  virtual void Flush() {}
};

}  // namespace relay
