// -sandbox: the gateway confines itself once everything it needs from the
// system is open, so that a fault in a parser that strangers reach (guest
// frames, HTTP from anyone) can do no more than the loop already does.
//
// Theory of operation
//
// main() opens the listener, the forwarded ports, the capture file (or,
// with several guests, the folder the capture's files go in), the token
// file and the resolver's threads, then calls enterSandbox() before the
// loop serves its first connection. It does, in this order:
//
// 1. Warms up the host's resolver with one lookup of "localhost", so that
//    the libraries and files name lookups need (nsswitch.conf and its
//    modules) are loaded while loading code is still allowed.
// 2. When started as root: takes the user of -user (default nobody), its
//    groups, then its uid. glibc makes every thread change with it, and the
//    kernel clears every capability at a change from uid 0, so no thread
//    keeps one. A user that is root itself is refused. Started as another
//    user, the process stays that user and drops the capabilities it was
//    given (an ambient CAP_NET_BIND_SERVICE for a port below 1024, say):
//    the listener is bound by then. Capabilities belong to each thread, so
//    each drops its own, asked by a signal.
// 3. Checks that the token file can still be read, as SIGHUP re-reads it
//    by its path, and that the capture's folder, where guests' files are
//    made as guests arrive, can still be written.
// 4. Sets no-new-privileges, and loads a seccomp filter on every thread
//    (system_call_filter.hpp): an allow-list of the calls the loop, the
//    resolver threads and the capture's writer make. Any other call fails
//    with EPERM and is counted and logged (refused_calls.hpp): a call that
//    the allow-list misses costs one failed operation, never the guests'
//    sessions, and a refusal shows in the log and /metrics instead of as a
//    crash. Killing the process on a refused call would need proof that
//    every path, every error path of glibc's resolver and every module an
//    operator may add to nsswitch.conf included, is covered; no test suite
//    gives that.
//
// What is left out: no new mount or user namespace and no empty root; the
// systemd unit (netbridge.service) adds those from outside, and the file
// system stays readable so that the resolver still finds /etc/hosts and
// resolv.conf when they change.
#pragma once

#include <string>
#include <vector>

namespace nb {

struct SandboxSettings {
  // The user to become when started as root; empty: nobody.
  std::string user;
  // The folder's descriptor in which the capture's writer makes guests'
  // files (several guests); -1: no file is made after the start.
  int captureFolder = -1;
  // Files SIGHUP reads again (the token file, the TLS certificate and
  // key), each with what it is ("token file"): they must stay readable.
  struct ReloadedFile {
    std::string what;
    std::string path;
  };
  std::vector<ReloadedFile> reloadedFiles;
};

// The caller starts a RefusedCallLog (refused_calls.hpp) first, so that
// refused calls are counted rather than fatal.
struct SandboxEntered {
  // Empty once the process is confined; otherwise why it could not be,
  // and the process must not go on.
  std::string problem;
  // The one line the log says about it.
  std::string summary;
};

SandboxEntered enterSandbox(const SandboxSettings& settings);

}  // namespace nb
