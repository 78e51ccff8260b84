// The order in which the input budget evicts, without sockets.
#include "relay/budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relay {
namespace {

class TestHolder : public InputBudget::Holder {
 public:
  TestHolder(InputBudget& b, std::string name, std::vector<std::string>& evicted)
      : Holder(b), name_(std::move(name)), evicted_(evicted) {}
  using Holder::Charge;

 private:
  void Evict() override { evicted_.push_back(name_); }
  std::string name_;
  std::vector<std::string>& evicted_;
};

TEST(InputBudget, EvictsTheLargestThenTheOldestNeverTheAsker) {
  InputBudget budget(100);
  std::vector<std::string> evicted;
  TestHolder a(budget, "a", evicted), b(budget, "b", evicted), c(budget, "c", evicted),
      d(budget, "d", evicted);
  ASSERT_TRUE(a.Charge(30));
  ASSERT_TRUE(b.Charge(30));
  ASSERT_TRUE(c.Charge(20));
  // d needs 50: a and b hold the most, a began first.
  ASSERT_TRUE(d.Charge(50));
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  EXPECT_EQ(a.held(), 0u);
  EXPECT_EQ(budget.total(), 100u);
  // Growing while others are larger: b (30) goes, then d is the largest but
  // asks itself, so c goes too.
  ASSERT_TRUE(d.Charge(90));
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(budget.total(), 90u);
  // Shrinking and releasing make room without evicting; a holder that began
  // holding anew is the youngest.
  ASSERT_TRUE(d.Charge(10));
  ASSERT_TRUE(a.Charge(40));
  ASSERT_TRUE(b.Charge(40));
  ASSERT_TRUE(c.Charge(40));
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "b", "c", "a"}));
  // More than the whole budget: refused, nothing evicted.
  EXPECT_FALSE(c.Charge(101));
  EXPECT_EQ(c.held(), 40u);
  EXPECT_EQ(evicted.size(), 4u);
  EXPECT_EQ(budget.total(), 90u);
}

TEST(InputBudget, AHolderLeavingGivesItsShareBack) {
  InputBudget budget(100);
  std::vector<std::string> evicted;
  {
    TestHolder gone(budget, "gone", evicted);
    ASSERT_TRUE(gone.Charge(70));
  }
  EXPECT_EQ(budget.total(), 0u);
  TestHolder next(budget, "next", evicted);
  EXPECT_TRUE(next.Charge(100));
  EXPECT_TRUE(evicted.empty());
}

}  // namespace
}  // namespace relay
