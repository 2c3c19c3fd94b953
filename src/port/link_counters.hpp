// What has crossed the browser link since the gateway started: plain
// counters of the loop thread, read only when someone asks for them.
#pragma once

#include <cstdint>

namespace nb {

struct LinkCounters {
  uint64_t framesFromGuest = 0;
  uint64_t bytesFromGuest = 0;
  uint64_t framesToGuest = 0;  // queued for the browser
  uint64_t bytesToGuest = 0;
  uint64_t browserConnects = 0;
  uint64_t browserReplacements = 0;  // connects that closed an open browser
  // Times a browser's outgoing queue rose to its high-water mark.
  uint64_t queueHighWater = 0;

  LinkCounters& operator+=(const LinkCounters& o) {
    framesFromGuest += o.framesFromGuest;
    bytesFromGuest += o.bytesFromGuest;
    framesToGuest += o.framesToGuest;
    bytesToGuest += o.bytesToGuest;
    browserConnects += o.browserConnects;
    browserReplacements += o.browserReplacements;
    queueHighWater += o.queueHighWater;
    return *this;
  }
};

}  // namespace nb
