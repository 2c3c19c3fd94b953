// The gateway as a service runs it: reloaded by SIGHUP, and confined by
// -sandbox. The real binary, on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "support/bridge_process.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {
namespace {

class ServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    char tmpl[] = "/tmp/service_e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  bool statusAnswered(WsGuest& g) {
    auto r = g.get("/");
    return r && r->status == 200 && r->body == "WQ-583 network bridge is running.\n";
  }

  std::string dir;
};

// systemctl reload sends SIGHUP whatever the options; with nothing to
// reload it used to end the gateway (status 129).
TEST_F(ServiceEndToEnd, sighup_without_a_token_file_is_logged_and_the_gateway_goes_on) {
  WsGuest g;
  ASSERT_TRUE(g.launch({})) << g.problem;
  const std::string line = "[bridge] SIGHUP: nothing to reload (no -token-file or -tls-cert); going on\n";
  for (int i = 0; i < 2; ++i) {
    g.proc->out.clear();
    ASSERT_EQ(::kill(g.proc->pid(), SIGHUP), 0);
    EXPECT_TRUE(g.proc->waitForOutput(line)) << i << g.proc->out;
    EXPECT_TRUE(statusAnswered(g)) << i;
  }
}

// The values gdb printed, in order: "$1 = -1" gives "-1".
std::vector<std::string> printedValues(const std::string& out) {
  std::vector<std::string> values;
  std::regex line(R"(^\$\d+ = (.*)$)");
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) values.push_back(m[1]);
  }
  return values;
}

// Calls that no path of the gateway makes, made inside the running,
// sandboxed gateway by a debugger: each fails with EPERM, is logged once
// and counted by name in /metrics, and the gateway goes on serving.
TEST_F(ServiceEndToEnd, forbidden_calls_fail_with_eperm_inside_the_sandboxed_gateway) {
  if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "needs gdb";
  letSuiteGatewayWrite(dir);
  const std::string forbidden = dir + "/made-by-the-gateway";
  struct Case {
    std::string call;  // as gdb calls it in the gateway
    std::string name;  // as the log and /metrics name it
  } cases[] = {
      {R"((int)execve("/bin/true", (char**)0, (char**)0))", "execve"},
      {"(long)ptrace(16, 1, 0, 0)", "ptrace"},  // PTRACE_ATTACH to init
      {"(int)open(\"" + forbidden + "\", 0101, 0600)", "openat"},  // O_WRONLY | O_CREAT
      {"(int)socket(17, 3, 768)", "socket"},                       // AF_PACKET, SOCK_RAW
      {"(long)mmap(0, 4096, 7, 0x22, -1, 0)", "mmap"},             // PROT_EXEC, anonymous
      {"(int)fork()", "clone"},
  };

  WsGuest g;
  ASSERT_TRUE(g.launch({"-sandbox", "-metrics"})) << g.problem;
  ASSERT_TRUE(g.proc->waitForOutput("[bridge] sandbox: running as ")) << g.proc->out;

  std::vector<std::string> args{"-p", std::to_string(g.proc->pid()), "-batch", "-nx",
                                "-ex", "handle SIGSYS nostop noprint pass"};
  for (const Case& c : cases) {
    args.insert(args.end(), {"-ex", "print " + c.call});
    args.insert(args.end(), {"-ex", "print *(int*)__errno_location()"});
  }
  BridgeProcess gdb;
  ASSERT_TRUE(gdb.startProgram("/usr/bin/gdb", args));
  ASSERT_TRUE(gdb.waitExit(120s).has_value()) << gdb.out << gdb.err;
  std::vector<std::string> values = printedValues(gdb.out);
  ASSERT_EQ(values.size(), 2 * std::size(cases)) << gdb.out << gdb.err;

  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(values[2 * i], "-1") << cases[i].call;
    EXPECT_EQ(values[2 * i + 1], "1") << cases[i].call << ": errno is not EPERM";
    EXPECT_TRUE(g.proc->waitForOutput("[bridge] sandbox refused system call " + cases[i].name +
                                      ": it failed with EPERM (1 so far)\n"))
        << g.proc->out;
  }
  EXPECT_FALSE(std::filesystem::exists(forbidden));
  ASSERT_TRUE(statusAnswered(g));
  auto metrics = g.get("/metrics");
  ASSERT_TRUE(metrics);
  for (const Case& c : cases)
    EXPECT_NE(metrics->body.find("netbridge_sandbox_refused_calls_total{call=\"" + c.name + "\"} 1\n"),
              std::string::npos)
        << c.name << "\n" << metrics->body;
}

std::map<std::string, std::string> statusFields(const std::string& file) {
  std::map<std::string, std::string> fields;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) {
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    size_t value = l.find_first_not_of(" \t", colon + 1);
    fields[l.substr(0, colon)] = value == std::string::npos ? "" : l.substr(value);
  }
  return fields;
}

// Started as root, every thread (the loop, the resolver's, the capture's
// writer) ends up as nobody, without a capability, under the filter.
TEST_F(ServiceEndToEnd, started_as_root_every_thread_is_nobody_without_capabilities_under_the_filter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  WsGuest g;
  ASSERT_TRUE(g.launch({"-sandbox", "-pcap", dir + "/trace.pcap"})) << g.problem;
  ASSERT_TRUE(g.proc->waitForOutput("[bridge] sandbox: running as user nobody (65534) without "
                                    "capabilities; "))
      << g.proc->out;
  const std::string zero = "0000000000000000";
  size_t threads = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(g.proc->pid()) + "/task")) {
    auto f = statusFields(task.path() / "status");
    EXPECT_EQ(f["Uid"], "65534\t65534\t65534\t65534") << task.path();
    EXPECT_EQ(f["Gid"], "65534\t65534\t65534\t65534") << task.path();
    // The bounding set counts only at execve, which the filter refuses.
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
      EXPECT_EQ(f[set], zero) << task.path() << " " << set;
    EXPECT_EQ(f["NoNewPrivs"], "1") << task.path();
    EXPECT_EQ(f["Seccomp"], "2") << task.path();
    ++threads;
  }
  EXPECT_GE(threads, 6u);  // the loop, four resolver threads, the capture's writer
  EXPECT_TRUE(statusAnswered(g));
}

// Started by another user with a capability (a service's ambient
// CAP_NET_BIND_SERVICE for a low port), every thread gives it up once the
// listener is open: each thread holds its own.
TEST_F(ServiceEndToEnd, capability_given_to_another_user_is_dropped_by_every_thread) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  BridgeProcess proc;
  ASSERT_TRUE(proc.startProgram("/usr/bin/setpriv",
                                {"--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                                 "--inh-caps", "+net_bind_service", "--ambient-caps",
                                 "+net_bind_service", bridgeBinary(), "-sandbox", "-port", "0"}));
  ASSERT_TRUE(proc.waitForOutput("[bridge] sandbox: running as user 65534 without capabilities; "))
      << proc.out << proc.err;
  size_t threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(proc.pid()) + "/task")) {
    auto f = statusFields(task.path() / "status");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
      EXPECT_EQ(f[set], "0000000000000000") << task.path() << " " << set;
    ++threads;
  }
  EXPECT_GE(threads, 5u);  // the loop and four resolver threads
}

// What the sandbox cannot do ends the start with one line saying why.
TEST_F(ServiceEndToEnd, sandbox_that_cannot_be_entered_ends_the_start_saying_why) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string tokens = dir + "/tokens";
  std::ofstream(tokens) << "0e5d3a96c471\n";
  ASSERT_EQ(::chmod(tokens.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-user", "root"},
       "error: sandbox: user root is root: -sandbox needs a user without privileges (-user NAME)\n"},
      {{"-user", "no-such-user-of-service-e2e"},
       "error: sandbox: user no-such-user-of-service-e2e: no such user\n"},
      {{"-token-file", tokens},
       "error: sandbox: token file " + tokens +
           " cannot be read as user nobody (65534), and SIGHUP re-reads it: Permission denied\n"},
      {{"-guests", "2", "-pcap", dir + "/trace.pcap"},
       "error: sandbox: the capture's folder cannot be written as user nobody (65534), and "
       "guests' files are made there: Permission denied\n"},
  };
  for (const Case& c : cases) {
    BridgeProcess proc;
    std::vector<std::string> args{"-port", "0", "-sandbox"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(proc.start(args));
    EXPECT_EQ(proc.waitExit(), 1) << c.error;
    EXPECT_EQ(proc.err, c.error);
  }
}

}  // namespace
}  // namespace nb::test
