// Whom the relay closes at its connection cap, without sockets.
#include "relay/slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay {
namespace {

struct Entry {
  std::string name;
  bool paired = false;
  bool Paired() const { return paired; }
};

TEST(ChooseEvictee, TheOldestUnpairedNeverAPairedOneWhileAnotherCanGo) {
  struct Case {
    const char* what;
    std::vector<Entry> live;  // oldest first
    std::string evicted;      // "" for none: the newcomer is refused
  };
  const Case cases[] = {
      {"the oldest goes", {{"a"}, {"b"}, {"c"}}, "a"},
      {"a paired one is passed over", {{"a", true}, {"b"}, {"c"}}, "b"},
      {"the newest rather than a paired one", {{"a", true}, {"b", true}, {"c"}}, "c"},
      {"paired ones between", {{"a"}, {"b", true}, {"c"}}, "a"},
      {"all paired", {{"a", true}, {"b", true}}, ""},
      {"none at all", {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<Entry> live = c.live;
    Entry* e = ChooseEvictee(live);
    EXPECT_EQ(e ? e->name : "", c.evicted) << c.what;
  }
}

class FakeSlot : public Slots::Slot {
 public:
  FakeSlot(std::string name, std::vector<std::string>& done, bool paired = false)
      : name_(std::move(name)), done_(done), paired_(paired) {}
  ~FakeSlot() = default;
  bool Paired() const override { return paired_; }
  void Vacate() override { done_.push_back("vacate " + name_); }
  void Cut() override { done_.push_back("cut " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& done_;
  bool paired_;
};

TEST(Slots, AtTheCapOneGoesForEachNewcomerAndFewLingerBeyondIt) {
  std::vector<std::string> done;
  FakeSlot a("a", done, true), b("b", done), c("c", done), d("d", done), e("e", done), f("f", done),
      up("f upgraded", done), g("g", done);
  Slots slots(3, 1);
  for (FakeSlot* s : {&a, &b, &c}) ASSERT_TRUE(slots.Admit(*s));
  EXPECT_TRUE(done.empty());
  // The evicted one keeps its socket while it ends: one beyond the cap.
  ASSERT_TRUE(slots.Admit(d));
  EXPECT_EQ(done, std::vector<std::string>{"vacate b"});
  EXPECT_EQ(slots.size(), 4u);
  // The next one evicted would be a second: the first is cut.
  ASSERT_TRUE(slots.Admit(e));
  EXPECT_EQ(done, (std::vector<std::string>{"vacate b", "vacate c", "cut b"}));
  EXPECT_EQ(slots.size(), 4u);
  // One that closed by itself frees its place; one that ends by itself no
  // longer counts against the cap.
  slots.Leave(c);
  slots.Ending(e);
  ASSERT_TRUE(slots.Admit(f));
  EXPECT_EQ(done.size(), 3u);
  // An upgraded connection keeps its age.
  slots.Replace(f, up);
  slots.Leave(f);
  slots.Leave(e);
  ASSERT_TRUE(slots.Admit(g));
  EXPECT_EQ(done.back(), "vacate d");
  slots.Leave(d);
  slots.Leave(d);
  ASSERT_TRUE(slots.Admit(f));
  EXPECT_EQ(done.back(), "vacate f upgraded");
  EXPECT_EQ(slots.size(), 4u);  // a, g, f, and the one evicted
}

TEST(Slots, ANewcomerIsRefusedWhenEverySlotIsPaired) {
  std::vector<std::string> done;
  FakeSlot a("a", done, true), b("b", done, true), c("c", done);
  Slots slots(2, 1);
  ASSERT_TRUE(slots.Admit(a));
  ASSERT_TRUE(slots.Admit(b));
  EXPECT_FALSE(slots.Admit(c));
  slots.Leave(c);  // as the refused connection closes
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(slots.size(), 2u);
  slots.Leave(a);
  EXPECT_TRUE(slots.Admit(c));
}

}  // namespace
}  // namespace relay
