// DNS over UDP: a client that asks one question as fast as answers come
// back (one query in flight), of one name (an answer every stack may keep)
// or of a new name under it each time (an answer nobody has kept), and a
// server that answers from a hosts file, answers any name under a
// wildcard suffix, and can hold one name's answers back to act as a slow
// upstream resolver. Besides A it answers MX and TXT for the names it
// knows, so that the other types' answers can be measured too.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "load/load.hpp"

namespace nbload {

namespace {

constexpr int answerTimeoutMs = 1000;
constexpr size_t headerLen = 12;
constexpr uint16_t typeA = 1, typeMX = 15, typeTXT = 16, classIN = 1;
// Names under this suffix are known to the server whatever comes before.
constexpr const char* wildcardSuffix = ".fresh.bench";
const uint8_t wildcardAddress[4] = {192, 0, 2, 9};

std::vector<uint8_t> query(uint16_t id, const std::string& name, uint16_t type) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::stringstream labels(name);
  std::string label;
  while (std::getline(labels, label, '.')) {
    q.push_back(uint8_t(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, uint8_t(type >> 8), uint8_t(type), 0, classIN});
  return q;
}

// The question's name in dotted form and the offset just past the
// question; false when the message is malformed.
bool readQuestion(const uint8_t* m, size_t len, std::string& name, size_t& end, uint16_t& type) {
  // Labels start right after the header. For "a.bc" pos goes 12, 14, 17, where it meets the zero
  // byte, and end becomes 17 + 5 = 22.
  size_t pos = headerLen;
  name.clear();
  while (pos < len && m[pos] != 0) {
    size_t l = m[pos];
    // The limit of 63 also turns away compression pointers, whose two top bits are set. The second
    // test keeps the label's bytes inside the message before they are copied.
    if (l > 63 || pos + 1 + l > len) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(m + pos + 1), l);
    pos += 1 + l;
  }
  // Five bytes must remain: the zero, the type and the class. A name that ran to the end of the
  // message without its zero fails here too.
  if (pos + 5 > len) return false;
  type = uint16_t(m[pos + 1] << 8 | m[pos + 2]);
  end = pos + 5;
  return true;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, so a char above 127 has to go through uint8_t first.
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

}  // namespace

uint16_t dnsTypeNumber(const std::string& text) {
  if (text == "A") return typeA;
  if (text == "MX") return typeMX;
  if (text == "TXT") return typeTXT;
  return 0;
}

int dnsClient(const sockaddr_in& to, const std::string& name, double seconds, uint16_t type,
              bool fresh) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("dns");
    return 1;
  }
  uint8_t in[1500];
  uint16_t id = 0;
  long done = 0, failed = 0;
  std::vector<double> ms;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    ++id;
    // A new name each time: the stack must ask the server.
    std::string asked = fresh ? std::to_string(done + failed) + "." + name : name;
    std::vector<uint8_t> q = query(id, asked, type);
    auto sentAt = Clock::now();
    send(fd, q.data(), q.size(), 0);
    int outcome = 0;  // 1 answered, -1 failed
    while (outcome == 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, answerTimeoutMs) <= 0) {
        outcome = -1;
        break;
      }
      ssize_t n = recv(fd, in, sizeof in, 0);
      if (n < ssize_t(headerLen) || (in[0] << 8 | in[1]) != id) continue;
      bool ok = (in[3] & 0x0f) == 0 && (in[6] << 8 | in[7]) > 0;
      outcome = ok ? 1 : -1;
    }
    if (outcome > 0) {
      ++done;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
    } else {
      ++failed;
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("dns_per_s %.1f\ndns_ms_p99 %.3f\ndns_failed %ld\n", double(done) / elapsed,
              percentile(ms, 0.99), failed);
  return done > 0 ? 0 : 1;
}

int dnsServer(const sockaddr_in& at, const std::string& hostsFile, const std::string& slowName,
              double slowSeconds) {
  std::map<std::string, std::vector<in_addr>> hosts;
  std::ifstream f(hostsFile);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string ip, name;
    in_addr a{};
    if (!(words >> ip) || inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
    while (words >> name) hosts[lower(name)].push_back(a);
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("dns-server");
    return 1;
  }
  struct Held {
    Clock::time_point due;
    sockaddr_in to;
    std::vector<uint8_t> answer;
  };
  std::deque<Held> held;  // in due order: every hold is the same length
  auto slow = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(slowSeconds));
  uint8_t m[1500];
  for (;;) {
    int wait = -1;
    if (!held.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now());
      wait = int(std::max<long>(0, left.count()));
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, wait);
    while (!held.empty() && held.front().due <= Clock::now()) {
      Held& h = held.front();
      sendto(fd, h.answer.data(), h.answer.size(), 0, reinterpret_cast<sockaddr*>(&h.to), sizeof h.to);
      held.pop_front();
    }
    if (!(p.revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    std::string name;
    size_t qEnd = 0;
    uint16_t type = 0;
    if (n < ssize_t(headerLen) || !readQuestion(m, size_t(n), name, qEnd, type)) continue;
    std::vector<uint8_t> a(m, m + qEnd);
    a[2] = 0x81;  // response, recursion desired
    a[3] = 0x80;  // recursion available
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
    std::string key = lower(name);
    auto it = hosts.find(key);
    bool wildcard = key.size() > std::strlen(wildcardSuffix) &&
                    key.compare(key.size() - std::strlen(wildcardSuffix), std::string::npos,
                                wildcardSuffix) == 0;
    if (it == hosts.end() && !wildcard) {
      a[3] |= 3;  // no such name
    } else if (type == typeA) {
      std::vector<in_addr> ips;
      if (wildcard) ips.push_back(*reinterpret_cast<const in_addr*>(wildcardAddress));
      else ips = it->second;
      a[7] = uint8_t(ips.size());
      for (const in_addr& ip : ips) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip.s_addr);
        a.insert(a.end(), {0xc0, 0x0c, 0, typeA, 0, classIN, 0, 0, 0, 60, 0, 4, b[0], b[1], b[2], b[3]});
      }
    } else if (type == typeMX) {
      a[7] = 1;  // 10 mail.<name>
      a.insert(a.end(), {0xc0, 0x0c, 0, typeMX, 0, classIN, 0, 0, 0, 60, 0, 9, 0, 10, 4, 'm', 'a',
                         'i', 'l', 0xc0, 0x0c});
    } else if (type == typeTXT) {
      a[7] = 1;
      a.insert(a.end(), {0xc0, 0x0c, 0, typeTXT, 0, classIN, 0, 0, 0, 60, 0, 6, 5, 'b', 'e', 'n',
                         'c', 'h'});
    }
    if (!slowName.empty() && lower(name) == lower(slowName)) {
      held.push_back({Clock::now() + slow, from, std::move(a)});
      continue;
    }
    sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace nbload
