// The flow buffer budgets: their defaults for one guest and for a shared
// gateway, what the options make of them, and the line that says them
// after the banner.
#include "config/memory_budgets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/bridge_process.hpp"

namespace nb {
namespace {

// The cast comes before the shift, so products such as 16 * GiB are worked out in 64 bits.
constexpr uint64_t MiB = uint64_t(1) << 20;
constexpr uint64_t GiB = uint64_t(1) << 30;

// The gateway's budget is a quarter of the process's memory and a guest's an equal share of it, at
// most 64 MiB and at least 4 MiB when there are several guests. With 1536 MiB the quarter is 384
// MiB and eight guests get 48 MiB each. 10000 guests on 2 GiB would get about 210 KiB each, so the
// 4 MiB floor applies, and their shares add up to more than the gateway's budget.
TEST(MemoryBudgets, defaults_and_options_for_one_and_several_guests) {
  struct Case {
    const char* what;
    size_t guests;
    // An option of 0 stands for one that was not given.
    uint64_t process, guestOption, gatewayOption;
    bool forwarding;
    MemoryBudgets expected;
  } cases[] = {
      {"one guest: all of a quarter", 1, 16 * GiB, 0, 0, false, {4 * GiB, 0, 4 * GiB}},
      {"eight guests: 64 MiB each", 8, 16 * GiB, 0, 0, false, {64 * MiB, 0, 4 * GiB}},
      {"many guests: an equal share", 200, 8 * GiB, 0, 0, false, {2 * GiB / 200, 0, 2 * GiB}},
      {"more guests than 4 MiB shares", 10000, 8 * GiB, 0, 0, false, {4 * MiB, 0, 2 * GiB}},
      {"a small limit", 8, 1536 * MiB, 0, 0, false, {48 * MiB, 0, 384 * MiB}},
      {"options given", 8, 16 * GiB, 8 * MiB, 64 * MiB, false, {8 * MiB, 0, 64 * MiB}},
      {"a guest never above the gateway", 1, 16 * GiB, 1 * GiB, 256 * MiB, false, {256 * MiB, 0, 256 * MiB}},
      {"a quarter for forwarded ports", 8, 16 * GiB, 0, 0, true, {48 * MiB, 16 * MiB, 4 * GiB}},
  };
  for (const Case& c : cases) {
    MemoryBudgets b = memoryBudgets(c.guests, c.process, c.guestOption, c.gatewayOption, c.forwarding);
    EXPECT_EQ(b.guest, c.expected.guest) << c.what;
    EXPECT_EQ(b.forwarded, c.expected.forwarded) << c.what;
    EXPECT_EQ(b.gateway, c.expected.gateway) << c.what;
    // This bound holds for one guest at a time. With forwarding, the 64 MiB share is split 48 to
    // 16, so the sum is what must stay within the gateway's budget.
    EXPECT_LE(b.guest + b.forwarded, b.gateway) << c.what;
  }
}

// Fractions are rounded to one decimal, and whole numbers show none: 6317 MiB / 1024 is 6.169 GiB,
// said as 6.2.
TEST(MemoryBudgets, sizes_said_in_binary_units) {
  EXPECT_EQ(bytesText(100), "100 B");
  EXPECT_EQ(bytesText(512 * 1024), "512 KiB");
  EXPECT_EQ(bytesText(64 * MiB), "64 MiB");
  EXPECT_EQ(bytesText(3 * GiB / 2), "1.5 GiB");
  EXPECT_EQ(bytesText(6317 * MiB), "6.2 GiB");
}

TEST(MemoryBudgets, line_after_the_banner_says_both_and_how_to_change_them) {
  // The last argument tells whether the gateway's budget was given as an option; when true, the
  // words about a quarter of the memory are left out, as they would not apply.
  EXPECT_EQ(memoryBudgetsLine({64 * MiB, 0, 4 * GiB}, 16 * GiB, false),
            "flow buffers may hold 64 MiB a guest, 4 GiB in all (a quarter of the 16 GiB this "
            "process may use); set with -guest-memory and -gateway-memory");
  // The guest's figure in the text is the sum of both parts, 48 + 16 = 64 MiB.
  EXPECT_EQ(memoryBudgetsLine({48 * MiB, 16 * MiB, 4 * GiB}, 16 * GiB, false),
            "flow buffers may hold 64 MiB a guest (16 MiB of it for forwarded ports), 4 GiB in all "
            "(a quarter of the 16 GiB this process may use); set with -guest-memory and "
            "-gateway-memory");
  EXPECT_EQ(memoryBudgetsLine({8 * MiB, 0, 64 * MiB}, 16 * GiB, true),
            "flow buffers may hold 8 MiB a guest, 64 MiB in all; set with -guest-memory and "
            "-gateway-memory");
}

// The limit is read from the machine running the test, so only bounds can be checked.
TEST(MemoryBudgets, process_limit_is_no_more_than_the_machine) {
  uint64_t limit = processMemoryLimit();
  EXPECT_GT(limit, 16 * MiB);
  EXPECT_LE(limit, uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE)));
}

// The gateway says its budgets when it is shared, or when they are given,
// and not otherwise (a single local guest's log stays as it was).
TEST(MemoryBudgets, said_after_the_banner_when_shared_or_given) {
  if (!test::bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
  struct Case {
    std::vector<std::string> args;
    // Looked for as a substring. Rows with a default gateway budget stop before that figure, which
    // depends on the machine's memory.
    const char* line;  // nullptr: no such line
  } cases[] = {
      {{"-guests", "4", "-guest-memory", "8M", "-gateway-memory", "64M"},
       "[bridge] flow buffers may hold 8 MiB a guest, 64 MiB in all; set with -guest-memory and "
       "-gateway-memory\n"},
      {{"-guests", "4"}, "[bridge] flow buffers may hold 64 MiB a guest, "},
      {{"-guest-memory", "2M"}, "[bridge] flow buffers may hold 2 MiB a guest, "},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    std::string out = test::startupLines(c.args, "tcp-bounds-banner");
    // Without this check, a gateway that printed nothing would pass the row that expects no line.
    ASSERT_FALSE(out.empty());
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("flow buffers"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace nb
