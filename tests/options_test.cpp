/*
 * Pins down how the command line is read: which spellings are accepted, what each option is set
 * to, and how refusals are worded. parseOptions takes the arguments without the program's name and
 * returns the options, a help flag and an error that stays empty on success. Defaults are read
 * from a parse of an empty list. The tables feed it one command line a row, and a failure names
 * the row. Some rules span several tests: the limits accepted in one are refused one step further
 * in another. parseDuration and usageText are also called directly.
 */
#include "config/options.hpp"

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

// One dash or two mean the same, and a value may follow "=" or be the next argument. Whole numbers
// may be given in other bases: 0x1F90 is 4096 + 3840 + 144 = 8080, and a leading 0 or 0o means
// octal, so 017 is 15.
TEST(Options, accepted_command_lines) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    // As wide as the parser's own integers. The parser sets no port range: -1, 70000 and both ends
    // of the 64-bit range come through unchanged.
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
    // The whole argument list, printed after each check so that a failure shows which row it was.
    std::string name = ::testing::PrintToString(c.args);
    OptionsResult r = parseOptions(c.args);
    // Compared with "" instead of tested for empty(), so that a failure prints the unexpected
    // error.
    EXPECT_EQ(r.error, "") << name;
    EXPECT_FALSE(r.help) << name;
    EXPECT_EQ(r.options.host, c.host) << name;
    EXPECT_EQ(r.options.port, c.port) << name;
  }
}

// Numbers fail for several reasons here: 9223372036854775808 is one more than 64 signed bits hold,
// 08 has a digit that octal lacks, and 0x has no digits at all. 10001 guests is one above the
// largest count accepted.
TEST(Options, refused_command_lines_name_the_problem) {
  struct Case {
    std::vector<std::string> args;
    // Only a part of the message, such as the option's name or the bad value, so the rest of the
    // wording may change without touching this table.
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
      {{"-guests", "0"}, "-guests"},
      {{"-guests", "10001"}, "10001"},
      {{"-guests", "-1"}, "-1"},
      {{"-guests", "many"}, "many"},
      {{"-deny", "10.0.0.0/33"}, "prefix length"},
      {{"-deny", "none,localhost"}, "\"localhost\""},
      {{"-allow", "127.0.0.1/8"}, "bits beyond"},
      {{"-allow", "none"}, "\"none\""},  // only -deny knows "none"
      {{"-deny", "0.0.0.0/0:25/icmp"}, "not a protocol"},
      {{"-token-file"}, "token-file"},
      {{"-max-per-ip", "0"}, "-max-per-ip"},
      {{"-max-per-ip", "1000001"}, "1000001"},
      {{"-trust-proxy", ""}, "no address prefix"},
      {{"-trust-proxy", "proxy.example"}, "\"proxy.example\""},
      {{"-trust-proxy", "10.0.0.0/33"}, "prefix length"},
      {{"-trust-proxy", "::1/129"}, "prefix length"},
      {{"-trust-proxy", "10.0.0.0/"}, "prefix length"},
      {{"-tls-cert", "fullchain.pem"}, "option -tls-key is missing"},
      {{"-tls-key", "privkey.pem"}, "option -tls-cert is missing"},
      {{"-tls-cert", "", "-tls-key", "privkey.pem"}, "empty file name"},
      {{"-tls-cert", "fullchain.pem", "-tls-key="}, "empty file name"},
  };
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    OptionsResult r = parseOptions(c.args);
    EXPECT_FALSE(r.help) << name;
    // The full error is printed too, as the row alone would not show what was said instead.
    EXPECT_NE(r.error.find(c.mentions), std::string::npos) << name << ": " << r.error;
    // An error has to stay on one line.
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << name;
  }
}

// Parsing ends at the help request, so the -bogus after it is never looked at and no error is set.
// What comes before it is still read, as with -port 1.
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

// A switch takes a value only with "=", so "-version 9" leaves the 9 as a bare word that ends the
// parsing, with the port still at its default.
TEST(Options, version_is_a_flag_that_takes_no_value) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    int64_t port;
  } cases[] = {
      {{"-version"}, true, 8765},
      {{"--version"}, true, 8765},
      {{"-version", "-port", "1"}, true, 1},  // the next argument is not its value
      {{"-version", "9"}, true, 8765},        // nor is a bare word: parsing stops there
      {{"-version=false"}, false, 8765},
      {{"-port", "1"}, false, 1},
  };
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    OptionsResult r = parseOptions(c.args);
    EXPECT_EQ(r.error, "") << name;
    EXPECT_FALSE(r.help) << name;
    EXPECT_EQ(r.options.version, c.version) << name;
    EXPECT_EQ(r.options.port, c.port) << name;
  }
  // With "=", the value has to be a boolean, and the error repeats what was given.
  EXPECT_NE(parseOptions({"-version=maybe"}).error.find("maybe"), std::string::npos);
}

// Blanks around an entry are trimmed and empty entries dropped: the third row splits into four
// pieces, of which two are blank, leaving two origins. An empty value gives an empty list and no
// error, unlike -trust-proxy, which refuses one.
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

// Repeating -deny adds to the list, where repeating -port replaces the value. The first -deny
// gives two rules and the second one more, in the order of the command line.
TEST(Options, destination_rules_add_up_and_none_drops_the_default) {
  OptionsResult r = parseOptions({"-deny", "10.0.0.0/8, 0.0.0.0/0:25", "-allow", "10.1.0.0/16:80-90/udp",
                                  "-deny=192.0.2.7", "-token-file", "/tmp/t"});
  ASSERT_EQ(r.error, "");
  // Fatal on a wrong size, since the lines below index the list.
  ASSERT_EQ(r.options.rules.deny.size(), 3u);
  EXPECT_EQ(r.options.rules.deny[0].text(), "10.0.0.0/8");
  EXPECT_EQ(r.options.rules.deny[1].text(), "0.0.0.0/0:25");
  // An address without a length stands for that one host and is given back as /32.
  EXPECT_EQ(r.options.rules.deny[2].text(), "192.0.2.7/32");
  ASSERT_EQ(r.options.rules.allow.size(), 1u);
  // Each rule also carries its own direction, besides being in the allow or the deny list.
  EXPECT_TRUE(r.options.rules.allow[0].allow);
  EXPECT_EQ(r.options.rules.allow[0].text(), "10.1.0.0/16:80-90/udp");
  EXPECT_FALSE(r.options.rules.denyNone);
  EXPECT_EQ(r.options.tokenFile, "/tmp/t");

  r = parseOptions({"-deny", "none"});
  // "none" sets a flag and is no rule itself, so the deny list stays empty; the next case shows
  // that it can stand beside real prefixes, which are kept.
  EXPECT_TRUE(r.options.rules.denyNone);
  EXPECT_TRUE(r.options.rules.deny.empty());
  r = parseOptions({"-deny", "none,192.168.0.0/16"});
  EXPECT_TRUE(r.options.rules.denyNone);
  EXPECT_EQ(r.options.rules.deny.size(), 1u);
}

TEST(Options, capture_and_metrics_options) {
  OptionsResult none = parseOptions({});
  EXPECT_EQ(none.options.pcap, "");
  // 1 GiB, the same number the usage text gives as 1073741824.
  EXPECT_EQ(none.options.pcapLimit, int64_t(1) << 30);
  EXPECT_FALSE(none.options.metrics);

  // The limit is read like other integers, so hexadecimal works: 0x100000 is 1 MiB. Size suffixes
  // do not, and 1G is refused below.
  OptionsResult r = parseOptions({"-metrics", "-pcap", "trace.pcap", "--pcap-limit=0x100000"});
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.options.metrics);
  EXPECT_EQ(r.options.pcap, "trace.pcap");
  EXPECT_EQ(r.options.pcapLimit, 0x100000);
  // -metrics takes no value: the next argument is not swallowed.
  EXPECT_EQ(parseOptions({"-metrics", "-port", "9"}).options.port, 9);

  // Whole messages are compared here, so a change of wording has to be made in this table as well.
  // 23 is one byte less than the smallest limit accepted.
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
  // The first argument labels the failure; each row has at least one.
  for (const auto& c : refused) EXPECT_EQ(parseOptions(c.args).error, c.error) << c.args[0];
}

// Each switch changes what goes on the wire: off unless given.
TEST(Options, switches_only_when_given) {
  struct Case {
    const char* name;
    // A pointer to the member lets one loop check a different field for each row. A new switch
    // needs only a row here.
    bool Options::*field;
  } cases[] = {
      {"tcp-options", &Options::tcpOptions},
      {"ping", &Options::ping},
      {"udp-errors", &Options::udpErrors},
      {"connect-first", &Options::connectFirst},
      {"dns-all", &Options::dnsAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    EXPECT_FALSE(parseOptions({}).options.*c.field);
    // The -port after the bare switch has to be read as an option of its own; a switch that took
    // it as its value would leave the port at 8765.
    OptionsResult r = parseOptions({"-" + name, "-port", "9"});
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.options.*c.field);
    EXPECT_EQ(r.options.port, 9);
    EXPECT_TRUE(parseOptions({"--" + name + "=true"}).options.*c.field);
    // An explicit "=false" is accepted and the same as leaving the switch out, which lets a
    // command line override a profile.
    EXPECT_FALSE(parseOptions({"-" + name + "=false"}).options.*c.field);
  }
}

// The two names are matched exactly, so "Quiet" with a capital is refused, and so is an empty
// value.
TEST(Options, log_level_events_by_default_quiet_when_asked_anything_else_refused) {
  EXPECT_EQ(parseOptions({}).options.logLevel, LogLevel::Events);
  EXPECT_EQ(parseOptions({"-log", "events"}).options.logLevel, LogLevel::Events);
  EXPECT_EQ(parseOptions({"--log=quiet"}).options.logLevel, LogLevel::Quiet);
  for (std::string bad : {"", "Quiet", "none", "debug"}) {
    OptionsResult r = parseOptions({"-log", bad});
    EXPECT_EQ(r.error, "invalid value \"" + bad + "\" for option -log: not events or quiet") << bad;
  }
}

TEST(Options, user_only_with_the_sandbox) {
  OptionsResult none = parseOptions({});
  EXPECT_FALSE(none.options.sandbox);
  // Left empty although the usage text names "nobody" as the default: the parser does not fill
  // that in, so code that reads this field has to treat empty as not given.
  EXPECT_EQ(none.options.user, "");
  OptionsResult r = parseOptions({"-sandbox", "-user", "netbridge", "-port", "9"});
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.options.sandbox);
  EXPECT_EQ(r.options.user, "netbridge");
  EXPECT_EQ(r.options.port, 9);
  // A -user that switched nobody would mislead whoever reads the command line.
  EXPECT_EQ(parseOptions({"-user", "netbridge"}).error, "option -user needs -sandbox");
  // What counts is whether the sandbox is on, not whether the option appears, so -sandbox=false
  // with a user is refused too.
  EXPECT_EQ(parseOptions({"-sandbox=false", "-user=x"}).error, "option -user needs -sandbox");
  // With the sandbox on, an empty name gets an error of its own instead of being taken as not
  // given.
  EXPECT_EQ(parseOptions({"-sandbox", "-user="}).error,
            "invalid value \"\" for option -user: empty user name");
}

// The whole text is compared, so adding an option, or changing a description or a default, needs
// the same change here. Options are sorted by name; one that takes a value has its type after the
// name, and a switch has none. Descriptions start after four spaces and a tab. Literal defaults
// are quoted for strings and bare for numbers.
TEST(Options, usage_lists_options_alphabetically_with_defaults) {
  // The program's name is passed in and repeated as it is.
  EXPECT_EQ(usageText("./netbridge"),
            "Usage of ./netbridge:\n"
            "  -allow string\n"
            "    \tguest destinations let through despite -deny (comma-separated "
            "A.B.C.D/LEN[:PORT[-PORT][/PROTO]])\n"
            "  -busy-poll int\n"
            "    \tmicroseconds the gateway keeps polling for events after the last one before it "
            "sleeps: lower latency for a core kept busy that long after each burst (0: off) "
            "(default 0)\n"
            "  -connect-first\n"
            "    \tanswer a guest's SYN only once the host's connection is made: a refusal with "
            "RST-ACK, an unreachable destination with ICMP (default: SYN-ACK at once)\n"
            "  -deny string\n"
            "    \tguest destinations refused (comma-separated A.B.C.D/LEN[:PORT[-PORT][/PROTO]], "
            "PROTO tcp or udp; none: drop the default list of a gateway shared beyond loopback or "
            "among guests)\n"
            "  -dns-all\n"
            "    \tanswer every DNS question (MX, TXT, SRV, PTR, ...) from the host's name servers "
            "in /etc/resolv.conf, over UDP and TCP; A still through the host's resolver (default: "
            "only A records, other questions answered empty)\n"
            "  -forward string\n"
            "    \tcarry a host port to the guest: PROTO:[ADDR:]HOSTPORT:GUESTPORT, e.g. tcp:8080:80 "
            "(repeatable, or comma-separated)\n"
            "  -gateway-memory string\n"
            "    \tbytes the flow buffers of all guests may hold together (K, M, G: KiB, MiB, GiB; "
            "default: a quarter of the memory this process may use)\n"
            "  -guest-flow-rate string\n"
            "    \tnew flows (TCP connections, UDP flows, echo sockets) each guest may open a "
            "second, a second's worth at once; off: no limit (default: none for one local guest, "
            "100 on a shared gateway)\n"
            "  -guest-memory string\n"
            "    \tbytes the flow buffers of one guest may hold (K, M, G: KiB, MiB, GiB; default: all "
            "of -gateway-memory for one guest, 64M or an equal share, at least 4M, for several)\n"
            "  -guest-profile string\n"
            "    \twhat guests may rely on: classic (the defaults) or modern (-tcp-options -ping "
            "-udp-errors -connect-first -tcp-idle 2h4m -udp-idle 2m -dns-all; an option given "
            "beside it wins) (default \"classic\")\n"
            "  -guest-rate string\n"
            "    \tbytes a second each guest's flows may carry: RATE both ways, or TO,FROM "
            "(towards the guest, from it); K, M, G: KiB, MiB, GiB, at least 64K; off: no limit; a "
            "second's worth at once (default: none for one local guest, 10M on a shared gateway)\n"
            "  -guests int\n"
            "    \tguests served at once; above 1, ws://HOST:PORT/NAME names the guest (default 1)\n"
            "  -host string\n"
            "    \tlisten address (default \"127.0.0.1\")\n"
            "  -log string\n"
            "    \tlines to write: events (one per event) or quiet (start-up, browsers, limits and "
            "failures; no ARP, DHCP, DNS or flow lines) (default \"events\")\n"
            "  -max-per-ip int\n"
            "    \tbrowser connections one client address may hold at once; beyond them upgrades "
            "get 429 (default: any number)\n"
            "  -metrics\n"
            "    \tserve Prometheus metrics at GET /metrics\n"
            "  -origin string\n"
            "    \textra allowed browser origins (comma-separated, or *)\n"
            "  -pcap string\n"
            "    \twrite every frame in both directions to this pcap file\n"
            "  -pcap-limit int\n"
            "    \tbytes of all pcap files together at which the capture ends (default 1073741824)\n"
            "  -ping\n"
            "    \trelay pings beyond 10.0.0.254 through the host's ICMP echo sockets, the gateway "
            "counting as one hop (default: only 10.0.0.254 answers)\n"
            "  -port int\n"
            "    \tlisten port (default 8765)\n"
            "  -sandbox\n"
            "    \tonce the listener and files are open: no new privileges, -user when root, and a "
            "filter of the system calls the gateway makes\n"
            "  -tcp-idle string\n"
            "    \thow long a TCP flow may go without a guest segment, e.g. 2h4m; at its share of "
            "sockets a guest's longest-idle flow then makes way (default: 120 s)\n"
            "  -tcp-options\n"
            "    \tagree MSS and window scaling with the guest's TCP, for speed (default: no TCP "
            "options)\n"
            "  -tls-cert string\n"
            "    \tPEM file of the certificate (and its chain) for TLS: the listener then speaks "
            "only wss:// and https://; needs -tls-key; read again on SIGHUP and when replaced\n"
            "  -tls-key string\n"
            "    \tPEM file of the private key of -tls-cert\n"
            "  -token-file string\n"
            "    \tfile of access tokens, one per line; an upgrade then needs ?token=TOKEN\n"
            "  -trust-proxy string\n"
            "    \tproxies whose PROXY protocol header or X-Forwarded-For names the client "
            "(comma-separated A.B.C.D/LEN or X:X::X/LEN; repeatable)\n"
            "  -udp-errors\n"
            "    \tpass the ICMP errors the host receives for UDP flows (port unreachable, time "
            "exceeded) on to the guest, the gateway counting as one hop (default: none)\n"
            "  -udp-idle string\n"
            "    \thow long a UDP flow may go without a datagram either way, e.g. 2m (default: 60 s "
            "after the guest's last datagram)\n"
            "  -user string\n"
            "    \tthe user -sandbox switches to when started as root (default \"nobody\")\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

// Both ends of the range are accepted, 0 meaning off and 1000000 microseconds being one second.
// One step beyond either end gives the same message as text that is no number, and a unit such as
// "us" is not understood.
TEST(Options, busy_poll_off_by_default_up_to_a_second_anything_else_refused) {
  EXPECT_EQ(parseOptions({}).options.busyPollMicros, 0);
  EXPECT_EQ(parseOptions({"-busy-poll", "50"}).options.busyPollMicros, 50);
  EXPECT_EQ(parseOptions({"--busy-poll=1000000"}).options.busyPollMicros, 1000000);
  EXPECT_EQ(parseOptions({"-busy-poll", "0"}).options.busyPollMicros, 0);
  for (std::string bad : {"-1", "1000001", "50us", ""}) {
    OptionsResult r = parseOptions({"-busy-poll", bad});
    EXPECT_EQ(r.error, "invalid value \"" + bad +
                           "\" for option -busy-poll: not a number of microseconds from 0 to 1000000")
        << bad;
  }
}

// The key comes first on purpose: whether its partner is missing can be decided only after the
// whole command line is read. A check made at -tls-key itself would refuse this order.
TEST(Options, tls_certificate_and_key_given_together) {
  OptionsResult r = parseOptions({"-tls-key", "privkey.pem", "--tls-cert=fullchain.pem"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.options.tlsCert, "fullchain.pem");
  EXPECT_EQ(r.options.tlsKey, "privkey.pem");
  EXPECT_EQ(parseOptions({}).options.tlsCert, "");
}

// 10000 is the largest count accepted; 0 and 10001 are in the table of refused command lines.
TEST(Options, guests_from_one_to_the_most) {
  EXPECT_EQ(parseOptions({}).options.guests, 1);
  EXPECT_EQ(parseOptions({"-guests", "4"}).options.guests, 4);
  EXPECT_EQ(parseOptions({"-guests=10000"}).options.guests, 10000);
}

TEST(Options, trusted_proxies_of_both_families_accumulate_and_max_per_ip_is_a_count) {
  // Two lists with two entries each, one for each spelling of the option, make the four expected
  // below; a repeat adds to the list instead of replacing it.
  OptionsResult r = parseOptions(
      {"-trust-proxy", "127.0.0.1, 10.1.2.3/8", "--trust-proxy=::1,2001:db8::/32", "-max-per-ip", "8"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.maxPerIp, 8);
  ASSERT_EQ(r.options.trustedProxies.size(), 4u);
  // The parsed list is handed to the matching code itself, so this checks what the prefixes mean
  // and not only how they are stored.
  TrustedProxies trusted(r.options.trustedProxies);
  auto addr = [](const char* text) { return boost::asio::ip::make_address(text); };
  EXPECT_TRUE(trusted.trusts(addr("127.0.0.1")));
  // An address without a length is a single host, so its neighbour is not trusted.
  EXPECT_FALSE(trusted.trusts(addr("127.0.0.2")));
  EXPECT_TRUE(trusted.trusts(addr("10.200.0.1")));  // the bits beyond /8 do not matter
  EXPECT_TRUE(trusted.trusts(addr("::ffff:10.9.9.9")));  // from a dual-stack listener
  EXPECT_TRUE(trusted.trusts(addr("::1")));
  EXPECT_TRUE(trusted.trusts(addr("2001:db8:ffff::7")));
  // Differs from 2001:db8 within the first 32 bits, so the /32 does not cover it.
  EXPECT_FALSE(trusted.trusts(addr("2001:db9::1")));
  // The text is kept as typed, with the bits beyond /8. The same kind of prefix is refused by
  // -allow, so the two options do not share this rule.
  EXPECT_EQ(r.options.trustedProxies[1].text, "10.1.2.3/8");
  // 0 stands for no limit. It can only come from leaving the option out, as a 0 on the command
  // line is refused.
  EXPECT_EQ(parseOptions({}).options.maxPerIp, 0);
}

// One entry from the first option and two from the comma-separated second, kept in that order.
TEST(Options, forwards_accumulate_over_repeats_and_lists) {
  OptionsResult r =
      parseOptions({"-forward", "tcp:8080:80", "--forward=udp:127.0.0.1:5353:53,tcp:[::1]:2222:22"});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.options.forwards.size(), 3u);
  const ForwardedPort& a = r.options.forwards[0];
  EXPECT_EQ(a.proto, ForwardProto::Tcp);
  // Without an address the port is opened on loopback only.
  EXPECT_EQ(a.address, "127.0.0.1");
  EXPECT_EQ(a.hostPort, 8080);
  EXPECT_EQ(a.guestPort, 80);
  EXPECT_EQ(r.options.forwards[1].proto, ForwardProto::Udp);
  EXPECT_EQ(r.options.forwards[1].hostEndpoint(), "127.0.0.1:5353");
  // The brackets around an IPv6 address are removed for the stored address and put back by
  // hostEndpoint(), where they separate it from the port.
  EXPECT_EQ(r.options.forwards[2].address, "::1");
  EXPECT_EQ(r.options.forwards[2].hostEndpoint(), "[::1]:2222");
  EXPECT_TRUE(r.options.forwards[2].loopbackOnly());
}

// Ports run from 1 to 65535 on both sides. The address has to be a literal, with brackets around
// IPv6 and only there, so host names are refused. The protocol has to be in lower case.
TEST(Options, forwards_accepted_and_refused) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;  // when accepted
    bool loopback;
  } cases[] = {
      {"tcp:1:65535", true, "127.0.0.1", true},
      {"udp:0.0.0.0:53:53", true, "0.0.0.0", false},
      {"tcp:[::]:80:80", true, "::", false},
      {"tcp:192.0.2.1:80:80", true, "192.0.2.1", false},
      {"sctp:80:80", false, "", false},
      {"tcp:80", false, "", false},
      {"tcp:0:80", false, "", false},
      {"tcp:80:65536", false, "", false},
      {"tcp:80:-1", false, "", false},
      {"tcp:8o:80", false, "", false},
      {"tcp::80:80", false, "", false},
      {"tcp:::1:80:80", false, "", false},        // IPv6 without brackets
      {"tcp:[127.0.0.1]:80:80", false, "", false},  // brackets around IPv4
      {"tcp:[::1:80:80", false, "", false},
      {"tcp:localhost:80:80", false, "", false},
      {"TCP:80:80", false, "", false},
  };
  for (const Case& c : cases) {
    OptionsResult r = parseOptions({"-forward", c.text});
    if (!c.ok) {
      // The error has to repeat the entry that was refused, which matters when several are given
      // in one list.
      EXPECT_NE(r.error.find(c.text), std::string::npos) << c.text << ": " << r.error;
      EXPECT_NE(r.error.find("-forward"), std::string::npos) << c.text;
      continue;
    }
    ASSERT_EQ(r.error, "") << c.text;
    // at() throws if the list is empty, where an index would read past its end.
    EXPECT_EQ(r.options.forwards.at(0).address, c.address) << c.text;
    EXPECT_EQ(r.options.forwards.at(0).loopbackOnly(), c.loopback) << c.text;
  }
}

// The suffixes count in powers of 1024, and "MiB" may be written out: 64M is 64 * 1048576 =
// 67108864 bytes. 1023K is 1047552, just short of the 1 MiB minimum. 99999999999G comes to about
// 1.07e20, more than 64 bits hold, and has to be refused instead of wrapping round to a small
// number.
TEST(Options, memory_budgets_in_bytes_with_binary_suffixes) {
  struct Case {
    const char* text;
    // 0 can mark a refusal because a budget of 0 is itself refused.
    uint64_t bytes;  // 0: refused
  } cases[] = {
      {"1048576", 1 << 20},
      {"64M", 64ull << 20},
      {"64MiB", 64ull << 20},
      {"1024K", 1 << 20},
      {"2G", 2ull << 30},
      {"0x100000", 1 << 20},
      {"1M", 1 << 20},
      {"1023K", 0},  // below the 1 MiB a few flows need
      {"0", 0},
      {"-1M", 0},
      {"12X", 0},
      {"M", 0},
      {"99999999999G", 0},  // does not fit
  };
  for (const Case& c : cases) {
    // Both options follow the same rules, so each row is tried on each.
    for (const char* name : {"guest-memory", "gateway-memory"}) {
      OptionsResult r = parseOptions({std::string("-") + name, c.text});
      uint64_t got = std::string(name) == "guest-memory" ? r.options.guestMemory : r.options.gatewayMemory;
      if (c.bytes == 0) {
        EXPECT_NE(r.error.find(std::string("-") + name), std::string::npos) << c.text << ": " << r.error;
        EXPECT_NE(r.error.find(c.text), std::string::npos) << c.text;
      } else {
        EXPECT_EQ(r.error, "") << c.text;
        EXPECT_EQ(got, c.bytes) << c.text;
      }
    }
  }
  // 0 means not given, which is also how memoryBudgets() takes its option arguments.
  EXPECT_EQ(parseOptions({}).options.guestMemory, 0u);
  EXPECT_EQ(parseOptions({}).options.gatewayMemory, 0u);
}

// The number before each unit is plain decimal, so 007m is seven minutes and 0x10s is refused,
// unlike the integer options. Units come in falling order, each at most once. 3000000h is about
// 1.08e19 nanoseconds, more than the 9.22e18 a signed 64-bit count reaches, while 100000h still
// fits.
TEST(Options, durations_in_whole_hours_minutes_and_seconds) {
  struct Case {
    const char* text;
    std::optional<Duration> parsed;  // nothing: refused
  } cases[] = {
      {"90s", 90s},
      {"10m", 10min},
      {"2h4m", 2h + 4min},
      {"2h", 2h},
      {"1h0m30s", 1h + 30s},
      {"0s", 0s},
      {"007m", 7min},
      {"100000h", 100000h},
      {"", std::nullopt},
      {"90", std::nullopt},    // no unit
      {"m", std::nullopt},     // no number
      {"2h4", std::nullopt},   // the last number without its unit
      {"4m2h", std::nullopt},  // larger units first
      {"1s1s", std::nullopt},  // each unit once
      {"1d", std::nullopt},
      {"1ms", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5s", std::nullopt},
      {"+5s", std::nullopt},
      {" 5s", std::nullopt},
      {"5s ", std::nullopt},
      {"5 s", std::nullopt},
      {"0x10s", std::nullopt},
      {"9999999999999999999s", std::nullopt},  // beyond 64 bits
      {"3000000h", std::nullopt},              // beyond the clock's range
  };
  for (const Case& c : cases) {
    // Looked at only when the parse succeeded; nothing here says what a refused text leaves in it.
    Duration d{};
    bool ok = parseDuration(c.text, d);
    // 0s is a valid duration at this level. The range from a second to a week is a rule of the
    // idle options, tested further down.
    EXPECT_EQ(ok, c.parsed.has_value()) << '"' << c.text << '"';
    if (ok && c.parsed) EXPECT_EQ(d, *c.parsed) << c.text;
  }
}

// Both ends are accepted: one second, and 168h, which is 7 * 24 hours. Unset is an empty optional,
// not a zero, so the gateway's own default can apply.
TEST(Options, idle_times_unset_by_default_and_refused_outside_a_second_to_a_week) {
  EXPECT_FALSE(parseOptions({}).options.tcpIdle);
  EXPECT_FALSE(parseOptions({}).options.udpIdle);
  for (const char* name : {"tcp-idle", "udp-idle"}) {
    SCOPED_TRACE(name);
    // Picks the field that belongs to the option under test, so one body serves both.
    auto idle = [&](const OptionsResult& r) {
      return std::string(name) == "tcp-idle" ? r.options.tcpIdle : r.options.udpIdle;
    };
    std::string option = std::string("-") + name;
    EXPECT_EQ(idle(parseOptions({option, "2h4m"})), 2h + 4min);
    EXPECT_EQ(idle(parseOptions({option + "=1s"})), 1s);
    EXPECT_EQ(idle(parseOptions({option, "168h"})), 168h);
    // Two different reasons: the first two values are no durations at all, while the last two
    // parse well but lie just outside the range.
    struct Refused {
      const char* value;
      const char* why;
    } refused[] = {
        {"90", "not a duration such as 90s, 10m or 2h4m"},
        {"two minutes", "not a duration such as 90s, 10m or 2h4m"},
        {"0s", "not from 1s to 168h"},
        {"168h1s", "not from 1s to 168h"},
    };
    for (const Refused& r : refused)
      EXPECT_EQ(parseOptions({option, r.value}).error,
                "invalid value \"" + std::string(r.value) + "\" for option " + option + ": " + r.why);
    EXPECT_EQ(parseOptions({option}).error, "option needs a value: " + option);
  }
}

// Checks each switch by name, so an option added to the profile needs its own line here.
TEST(Options, modern_profile_turns_on_every_improvement_and_an_explicit_option_wins) {
  OptionsResult modern = parseOptions({"-guest-profile", "modern"});
  ASSERT_EQ(modern.error, "");
  EXPECT_EQ(modern.options.guestProfile, GuestProfile::Modern);
  EXPECT_TRUE(modern.options.tcpOptions);
  EXPECT_TRUE(modern.options.ping);
  EXPECT_TRUE(modern.options.udpErrors);
  EXPECT_TRUE(modern.options.connectFirst);
  EXPECT_EQ(modern.options.tcpIdle, 2h + 4min);
  EXPECT_EQ(modern.options.udpIdle, 2min);
  EXPECT_TRUE(modern.options.dnsAll);

  // Before the profile or after it, what the command line says wins.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-tcp-options=false", "-tcp-idle", "10m", "-guest-profile", "modern"},
           {"-guest-profile=modern", "-tcp-idle=10m", "-tcp-options=false"}}) {
    // The two rows hold the same options in opposite order and must give the same result. A
    // profile that simply set its values when it was met would overwrite the options before it in
    // the first row.
    SCOPED_TRACE(::testing::PrintToString(args));
    OptionsResult r = parseOptions(args);
    ASSERT_EQ(r.error, "");
    EXPECT_FALSE(r.options.tcpOptions);
    EXPECT_EQ(r.options.tcpIdle, 10min);
    // An explicit option replaces only its own part of the profile; the rest stays modern.
    EXPECT_TRUE(r.options.ping);
    EXPECT_EQ(r.options.udpIdle, 2min);
  }

  // classic is the defaults, and the last profile given is the one.
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"-guest-profile", "classic"}, {"-guest-profile", "modern", "-guest-profile", "classic"}}) {
    // In the last row the earlier "modern" must leave nothing behind, so its values may be applied
    // only once the last profile is known.
    SCOPED_TRACE(::testing::PrintToString(args));
    Options o = parseOptions(args).options;
    EXPECT_EQ(o.guestProfile, GuestProfile::Classic);
    EXPECT_FALSE(o.tcpOptions || o.ping || o.udpErrors || o.connectFirst);
    EXPECT_FALSE(o.tcpIdle || o.udpIdle);
  }
  EXPECT_EQ(parseOptions({"-guest-profile", "full"}).error,
            "invalid value \"full\" for option -guest-profile: not classic or modern");
}

// -guest-rate: one rate for both ways or two (towards the guest, from it),
// each a size a second or off; -guest-flow-rate: a number a second or off.
// Not given, either leaves the default to the gateway's kind.
TEST(Options, guest_rates_one_for_both_ways_or_two_and_flows_a_second) {
  constexpr uint64_t M = 1 << 20;
  struct Case {
    std::vector<std::string> args;
    // An empty optional means not given and 0 means off, that is no limit. The two have to stay
    // apart, as a shared gateway has limits by default that only "off" removes.
    std::optional<uint64_t> toGuest, fromGuest, flows;
    // A part of the message, looked for inside the whole error.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{}, {}, {}, {}, nullptr},
      {{"-guest-rate", "10M"}, 10 * M, 10 * M, {}, nullptr},
      {{"-guest-rate", "20M,5M"}, 20 * M, 5 * M, {}, nullptr},
      {{"-guest-rate", "off"}, 0, 0, {}, nullptr},
      {{"-guest-rate", "off, 2M"}, 0, 2 * M, {}, nullptr},
      {{"--guest-rate=64K"}, 64 * 1024, 64 * 1024, {}, nullptr},
      {{"-guest-flow-rate", "100"}, {}, {}, 100, nullptr},
      {{"-guest-flow-rate", "off"}, {}, {}, 0, nullptr},
      {{"-guest-flow-rate", "1000000"}, {}, {}, 1000000, nullptr},
      {{"-guest-rate", "63K"}, {}, {}, {}, "invalid value \"63K\" for option -guest-rate: less than 64K"},
      {{"-guest-rate", "0"}, {}, {}, {}, "invalid value \"0\" for option -guest-rate: less than 64K"},
      {{"-guest-rate", "fast"}, {}, {}, {}, "invalid value \"fast\" for option -guest-rate: not bytes"},
      {{"-guest-rate", "1M,2M,3M"}, {}, {}, {}, "for option -guest-rate: not RATE or TO,FROM"},
      {{"-guest-rate", ","}, {}, {}, {}, "for option -guest-rate: not RATE or TO,FROM"},
      {{"-guest-flow-rate", "0"}, {}, {}, {}, "invalid value \"0\" for option -guest-flow-rate"},
      {{"-guest-flow-rate", "1000001"}, {}, {}, {}, "for option -guest-flow-rate: not a number"},
      {{"-guest-flow-rate", "many"}, {}, {}, {}, "for option -guest-flow-rate: not a number"},
  };
  // A single rate fills both directions, while in a pair the first is towards the guest: "off, 2M"
  // gives 0 and 2 * 1048576, with the blank after the comma ignored. A plain 0 is refused for
  // either option, so a limit can be removed only by the word "off".
  for (const Case& c : cases) {
    // front() and back() need at least one argument, so the row without arguments gets a label of
    // its own.
    SCOPED_TRACE(c.args.empty() ? "none" : c.args.front() + " " + c.args.back());
    OptionsResult r = parseOptions(c.args);
    if (c.error) {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
      // After an error the rates are not looked at, so those columns are left empty in the refused
      // rows.
      continue;
    }
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.options.rates.toGuest, c.toGuest);
    EXPECT_EQ(r.options.rates.fromGuest, c.fromGuest);
    EXPECT_EQ(r.options.rates.flows, c.flows);
  }
}

}  // namespace
}  // namespace nb
