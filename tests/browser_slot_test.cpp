// A guest's browser slot: a new browser closes the open one and is counted
// once; a browser that has left holds nothing, neither a replacement nor a
// client's share, and the slot keeps no browser alive.
#include "guests/browser_slot.hpp"

#include <gtest/gtest.h>

#include "support/fake_link.hpp"

namespace nb::test {
namespace {

const ClientKey alice = clientKeyOf(boost::asio::ip::make_address("192.0.2.1"));
const ClientKey bob = clientKeyOf(boost::asio::ip::make_address("192.0.2.2"));

TEST(BrowserSlot, a_new_browser_closes_the_open_one_and_counts_one_replacement) {
  LinkCounters counts;
  BrowserSlot slot(counts);
  auto first = std::make_shared<FakeLink>(), second = std::make_shared<FakeLink>();
  slot.attach(first, alice);
  EXPECT_EQ(slot.open(), first.get());
  EXPECT_TRUE(slot.heldBy(alice));
  EXPECT_FALSE(slot.heldBy(bob));

  slot.attach(second, bob);
  EXPECT_TRUE(first->closed()) << "the replaced browser is closed by the gateway";
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(slot.open(), second.get());
  EXPECT_FALSE(slot.heldBy(alice));
  EXPECT_TRUE(slot.heldBy(bob));
  EXPECT_EQ(counts.browserConnects, 2u);
  EXPECT_EQ(counts.browserReplacements, 1u);

  slot.close();
  EXPECT_TRUE(second->closed());
  EXPECT_EQ(slot.open(), nullptr);
}

TEST(BrowserSlot, a_browser_that_left_is_neither_replaced_nor_holds_its_clients_share) {
  LinkCounters counts;
  BrowserSlot slot(counts);
  auto left = std::make_shared<FakeLink>();
  slot.attach(left, alice);
  left->close();
  EXPECT_EQ(slot.open(), nullptr);
  EXPECT_FALSE(slot.heldBy(alice)) << "a reload of a closed browser would count against no one";

  auto next = std::make_shared<FakeLink>();
  slot.attach(next, alice);
  EXPECT_EQ(counts.browserConnects, 2u);
  EXPECT_EQ(counts.browserReplacements, 0u);
}

TEST(BrowserSlot, the_slot_keeps_no_browser_alive) {
  LinkCounters counts;
  BrowserSlot slot(counts);
  auto browser = std::make_shared<FakeLink>();
  std::weak_ptr<FakeLink> watch = browser;
  slot.attach(std::move(browser), alice);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(slot.open(), nullptr);
  EXPECT_FALSE(slot.heldBy(alice));
  slot.close();  // nothing to end

  slot.attach(std::make_shared<FakeLink>(), bob);
  EXPECT_EQ(counts.browserReplacements, 0u);
}

}  // namespace
}  // namespace nb::test
