/*
 * Maps each refusal reason to a fixed text name, with a fallback for values that are no reason.
 */
#include "capture/capture_refusal.hpp"

namespace nb {

std::string_view captureRefusalName(CaptureRefusal r) {
  // With no default label, compilers can warn when a new enumerator lacks its case here.
  switch (r) {
    case CaptureRefusal::QueueFull: return "queue-full";
    case CaptureRefusal::TooManyFiles: return "too-many-files";
    case CaptureRefusal::NotRegularFile: return "not-a-regular-file";
    case CaptureRefusal::SymbolicLink: return "symbolic-link";
    case CaptureRefusal::OpenFailed: return "open-failed";
    case CaptureRefusal::FileChanged: return "file-changed";
    case CaptureRefusal::WriteFailed: return "write-failed";
    case CaptureRefusal::LimitReached: return "limit-reached";
    case CaptureRefusal::Count: break;
  }
  return "unknown";
}

}  // namespace nb
