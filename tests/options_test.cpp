#include "options.hpp"

#include <gtest/gtest.h>

namespace nb {
namespace {

TEST(Options, defaults_without_arguments) {
  OptionsResult r = parseOptions({});
  EXPECT_TRUE(r.error.empty());
  EXPECT_FALSE(r.help);
  EXPECT_EQ(r.options.host, "127.0.0.1");
  EXPECT_EQ(r.options.port, 8765);
  EXPECT_TRUE(r.options.origins.empty());
}

TEST(Options, accepted_command_lines) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int64_t port;
  } cases[] = {
      {{"-port", "9000"}, "127.0.0.1", 9000},
      {{"--port=9000"}, "127.0.0.1", 9000},
      {{"--port", "9000"}, "127.0.0.1", 9000},
      {{"-port=9000"}, "127.0.0.1", 9000},
      {{"-host", ""}, "", 8765},
      {{"-host="}, "", 8765},
      {{"-host", "[::1]"}, "[::1]", 8765},
      {{"-host", "-port"}, "-port", 8765},  // a separate value is taken as it is
      {{"-host=a=b"}, "a=b", 8765},
      {{"-port", "1", "-port", "2"}, "127.0.0.1", 2},  // last value wins
      {{"-port", "0x1F90"}, "127.0.0.1", 8080},
      {{"-port", "0o17"}, "127.0.0.1", 15},
      {{"-port", "017"}, "127.0.0.1", 15},
      {{"-port", "0b101"}, "127.0.0.1", 5},
      {{"-port", "0"}, "127.0.0.1", 0},
      {{"-port", "-1"}, "127.0.0.1", -1},
      {{"-port", "+70000"}, "127.0.0.1", 70000},
      {{"-port", "9223372036854775807"}, "127.0.0.1", INT64_MAX},
      {{"-port", "-9223372036854775808"}, "127.0.0.1", INT64_MIN},
      // Parsing stops at "--" and at the first non-option.
      {{"-port", "1", "--", "-port", "2"}, "127.0.0.1", 1},
      {{"-port", "1", "extra", "-port", "2"}, "127.0.0.1", 1},
      {{"-", "-port", "2"}, "127.0.0.1", 8765},
      {{"extra", "-bogus"}, "127.0.0.1", 8765},
  };
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    OptionsResult r = parseOptions(c.args);
    EXPECT_EQ(r.error, "") << name;
    EXPECT_FALSE(r.help) << name;
    EXPECT_EQ(r.options.host, c.host) << name;
    EXPECT_EQ(r.options.port, c.port) << name;
  }
}

TEST(Options, refused_command_lines_name_the_problem) {
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  } cases[] = {
      {{"-bogus"}, "bogus"},
      {{"--bogus=1"}, "bogus"},
      {{"-port"}, "port"},
      {{"-host"}, "host"},
      {{"-port", "abc"}, "abc"},
      {{"-port", ""}, "port"},
      {{"-port", "9223372036854775808"}, "9223372036854775808"},
      {{"-port", "-9223372036854775809"}, "-9223372036854775809"},
      {{"-port", "08"}, "08"},
      {{"-port", "0x"}, "0x"},
      {{"-port", "0b2"}, "0b2"},
      {{"-port", "1.5"}, "1.5"},
      {{"-port", " 1"}, "port"},
      {{"---port=1"}, "---port=1"},
      {{"-=1"}, "-=1"},
      {{"-deny", "10.0.0.0/33"}, "prefix length"},
      {{"-deny", "none,localhost"}, "\"localhost\""},
      {{"-allow", "127.0.0.1/8"}, "bits beyond"},
      {{"-allow", "none"}, "\"none\""},  // only -deny knows "none"
      {{"-token-file"}, "token-file"},
  };
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    OptionsResult r = parseOptions(c.args);
    EXPECT_FALSE(r.help) << name;
    EXPECT_NE(r.error.find(c.mentions), std::string::npos) << name << ": " << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << name;
  }
}

TEST(Options, help_in_every_spelling) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-port", "1", "-h"}, {"-h", "-bogus"}}) {
    OptionsResult r = parseOptions(args);
    EXPECT_TRUE(r.help) << ::testing::PrintToString(args);
    EXPECT_EQ(r.error, "") << ::testing::PrintToString(args);
  }
  // An error before the help request wins, as parsing stops there.
  EXPECT_FALSE(parseOptions({"-bogus", "-h"}).help);
}

TEST(Options, origin_list_split_on_commas) {
  struct Case {
    std::string value;
    std::vector<std::string> origins;
  } cases[] = {
      {"https://app.example", {"https://app.example"}},
      {"https://a.example,http://b.example:8080", {"https://a.example", "http://b.example:8080"}},
      {" https://a.example , ,https://b.example,", {"https://a.example", "https://b.example"}},
      {"*", {"*"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    OptionsResult r = parseOptions({"-origin", c.value});
    EXPECT_EQ(r.error, "") << c.value;
    EXPECT_EQ(r.options.origins, c.origins) << c.value;
  }
}

TEST(Options, destination_rules_add_up_and_none_drops_the_default) {
  OptionsResult r = parseOptions({"-deny", "10.0.0.0/8, 0.0.0.0/0:25", "-allow", "10.1.0.0/16:80-90",
                                  "-deny=192.0.2.7", "-token-file", "/tmp/t"});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.options.rules.deny.size(), 3u);
  EXPECT_EQ(r.options.rules.deny[0].text(), "10.0.0.0/8");
  EXPECT_EQ(r.options.rules.deny[1].text(), "0.0.0.0/0:25");
  EXPECT_EQ(r.options.rules.deny[2].text(), "192.0.2.7/32");
  ASSERT_EQ(r.options.rules.allow.size(), 1u);
  EXPECT_TRUE(r.options.rules.allow[0].allow);
  EXPECT_EQ(r.options.rules.allow[0].text(), "10.1.0.0/16:80-90");
  EXPECT_FALSE(r.options.rules.denyNone);
  EXPECT_EQ(r.options.tokenFile, "/tmp/t");

  r = parseOptions({"-deny", "none"});
  EXPECT_TRUE(r.options.rules.denyNone);
  EXPECT_TRUE(r.options.rules.deny.empty());
  r = parseOptions({"-deny", "none,192.168.0.0/16"});
  EXPECT_TRUE(r.options.rules.denyNone);
  EXPECT_EQ(r.options.rules.deny.size(), 1u);
}

TEST(Options, usage_lists_options_alphabetically_with_defaults) {
  EXPECT_EQ(usageText("./netbridge"),
            "Usage of ./netbridge:\n"
            "  -allow string\n"
            "    \tguest destinations let through despite -deny (comma-separated "
            "A.B.C.D/LEN[:PORT[-PORT]])\n"
            "  -deny string\n"
            "    \tguest destinations refused (comma-separated A.B.C.D/LEN[:PORT[-PORT]]; none: drop "
            "the default list used beyond loopback)\n"
            "  -host string\n"
            "    \tlisten address (default \"127.0.0.1\")\n"
            "  -origin string\n"
            "    \textra allowed browser origins (comma-separated, or *)\n"
            "  -port int\n"
            "    \tlisten port (default 8765)\n"
            "  -token-file string\n"
            "    \tfile of access tokens, one per line; an upgrade then needs ?token=TOKEN\n");
}

}  // namespace
}  // namespace nb
