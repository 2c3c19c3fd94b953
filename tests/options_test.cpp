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

TEST(Options, capture_and_metrics_options) {
  OptionsResult none = parseOptions({});
  EXPECT_EQ(none.options.pcap, "");
  EXPECT_EQ(none.options.pcapLimit, int64_t(1) << 30);
  EXPECT_FALSE(none.options.metrics);

  OptionsResult r = parseOptions({"-metrics", "-pcap", "trace.pcap", "--pcap-limit=0x100000"});
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.options.metrics);
  EXPECT_EQ(r.options.pcap, "trace.pcap");
  EXPECT_EQ(r.options.pcapLimit, 0x100000);
  // -metrics takes no value: the next argument is not swallowed.
  EXPECT_EQ(parseOptions({"-metrics", "-port", "9"}).options.port, 9);

  struct Refused {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"-pcap-limit", "23"}, "invalid value \"23\" for option -pcap-limit: less than the 24 bytes of the file header"},
      {{"-pcap-limit", "-5"}, "invalid value \"-5\" for option -pcap-limit: less than the 24 bytes of the file header"},
      {{"-pcap-limit", "1G"}, "invalid value \"1G\" for option -pcap-limit: not a 64-bit integer"},
      {{"-pcap="}, "invalid value \"\" for option -pcap: empty file name"},
      {{"-pcap"}, "option needs a value: -pcap"},
      {{"-metrics=yes"}, "invalid value \"yes\" for option -metrics: not a boolean"},
  };
  for (const auto& c : refused) EXPECT_EQ(parseOptions(c.args).error, c.error) << c.args[0];
}

TEST(Options, usage_lists_options_alphabetically_with_defaults) {
  EXPECT_EQ(usageText("./netbridge"),
            "Usage of ./netbridge:\n"
            "  -host string\n"
            "    \tlisten address (default \"127.0.0.1\")\n"
            "  -metrics\n"
            "    \tserve Prometheus metrics at GET /metrics\n"
            "  -origin string\n"
            "    \textra allowed browser origins (comma-separated, or *)\n"
            "  -pcap string\n"
            "    \twrite every frame in both directions to this pcap file\n"
            "  -pcap-limit int\n"
            "    \tbytes at which the pcap capture ends (default 1073741824)\n"
            "  -port int\n"
            "    \tlisten port (default 8765)\n");
}

}  // namespace
}  // namespace nb
