// A resolver that answers only when the test says so. Every lookup of
// every queue, and every question for the name servers (named "MX
// mail.test", its type and name), waits in `waiting`, in the order asked,
// as if it were running: one that is abandoned, or whose queue is gone, stays there until
// answered, and its answer is then thrown away, as the host's resolver
// finishes a lookup that nobody wants any more.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "services/dns_answer.hpp"
#include "services/resolver.hpp"

namespace nb::test {

class FakeResolver final : public Resolver {
 public:
  struct Lookup {
    std::string name;
    LookupQueue::Handler done;  // empty once nobody wants the answer
    LookupQueue::Ticket ticket;
    const LookupQueue* queue;
  };

  std::unique_ptr<LookupQueue> open() override { return std::make_unique<Queue>(*this); }

  // Completes the oldest waiting lookup of `name`, as the loop would run
  // its handler. False when no lookup of that name is waiting.
  bool answer(const std::string& name, LookupResult result) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->name != name) continue;
      LookupQueue::Handler done = std::move(it->done);
      waiting.erase(it);
      if (done) done(std::move(result));
      return true;
    }
    return false;
  }

  static LookupResult found(std::initializer_list<const char*> addresses) {
    LookupResult r{LookupResult::Status::Found, {}, {}};
    for (const char* a : addresses) r.addresses.push_back(boost::asio::ip::make_address(a));
    return r;
  }
  static LookupResult notFound() { return {LookupResult::Status::NotFound, {}, {}}; }
  static LookupResult failed() { return {LookupResult::Status::Failed, {}, {}}; }
  // The name servers' answer to a question.
  static LookupResult answered(Bytes message) {
    return {LookupResult::Status::Found, {}, std::move(message)};
  }
  // How a question waits and is answered: "MX mail.test".
  static std::string questionText(const DnsServerQuestion& q) {
    return dnsTypeName(q.type) + " " + dnsNameText(q.name);
  }

  std::vector<std::string> asked;      // every name asked, refused ones too
  std::vector<std::string> abandoned;  // every name whose answer was given up
  std::deque<Lookup> waiting;
  std::vector<DnsServerQuestion> questions;  // every question asked, refused ones too
  bool refuse = false;  // as a resolver whose queue is full

 private:
  class Queue final : public LookupQueue {
   public:
    explicit Queue(FakeResolver& r) : r_(r) {}
    ~Queue() override {
      for (Lookup& l : r_.waiting)
        if (l.queue == this) l.done = nullptr;
    }
    Ticket lookup(const std::string& name, Handler done) override {
      r_.asked.push_back(name);
      if (r_.refuse) return refused;
      r_.waiting.push_back({name, std::move(done), ++r_.lastTicket_, this});
      return r_.lastTicket_;
    }
    Ticket ask(const DnsServerQuestion& q, Handler done) override {
      r_.questions.push_back(q);
      return lookup(questionText(q), std::move(done));
    }
    void abandon(Ticket ticket) override {
      for (Lookup& l : r_.waiting) {
        if (l.ticket != ticket || !l.done) continue;
        r_.abandoned.push_back(l.name);
        l.done = nullptr;
      }
    }

   private:
    FakeResolver& r_;
  };

  LookupQueue::Ticket lastTicket_ = 0;
};

}  // namespace nb::test
