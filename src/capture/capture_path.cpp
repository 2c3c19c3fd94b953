/*
 * Builds a guest's capture path by splitting the given path at its extension.
 */
#include "capture/capture_path.hpp"

namespace nb {

std::string captureFileForGuest(std::string_view path, std::string_view guest) {
  size_t nameStart = path.rfind('/');
  nameStart = nameStart == std::string_view::npos ? 0 : nameStart + 1;
  size_t dot = path.rfind('.');
  // In "a.b/trace" the dot at 1 lies before nameStart 4, so nothing is split off: "a.b/trace-x"
  // for guest "x".
  if (dot == std::string_view::npos || dot <= nameStart) dot = path.size();
  std::string out(path.substr(0, dot));
  out.append("-").append(guest).append(path.substr(dot));
  return out;
}

}  // namespace nb
