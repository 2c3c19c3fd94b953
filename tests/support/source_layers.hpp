// The layers of the source tree, bottom up, and the check that no file
// includes a header of a layer above its own. Folders of one layer may
// include each other; a folder of no layer is itself a fault, so that a
// new folder is placed before it is used.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace nb::test {

// Folder of src/ -> its layer. "" is src/ itself (main.cpp).
inline const std::map<std::string, int>& sourceLayers() {
  static const std::map<std::string, int> layers{
      {"base", 0},                                    // clock, log
      {"packet", 1},                                  // bytes, parsing, building
      {"config", 2}, {"host", 2}, {"capture", 2},     // values, seams, sinks
      {"sandbox", 2},
      {"port", 3},                                    // what a guest's protocols share
      {"services", 4}, {"tcp", 4}, {"udp", 4},        // the protocols
      {"guest", 5},                                   // one guest: owns and dispatches
      {"guests", 6}, {"link", 6}, {"metrics", 6},     // the gateway's guests and its door
      {"", 7},                                        // start-up
  };
  return layers;
}

// One include that breaks the order: "file: includes header (layer a < b)".
inline std::vector<std::string> layerFaults(const std::filesystem::path& src) {
  namespace fs = std::filesystem;
  const auto& layers = sourceLayers();
  auto folderOf = [](const fs::path& relative) {
    return relative.has_parent_path() ? relative.parent_path().string() : std::string();
  };
  std::vector<std::string> faults;
  const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    fs::path file = fs::relative(entry.path(), src);
    std::string folder = folderOf(file);
    auto own = layers.find(folder);
    if (own == layers.end()) {
      faults.push_back(file.string() + ": folder src/" + folder + " has no layer");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include)) continue;
      fs::path header = m[1].str();
      // Generated files and headers beside the file itself.
      if (!fs::exists(src / header)) continue;
      auto theirs = layers.find(folderOf(header));
      if (theirs == layers.end() || theirs->second > own->second) {
        faults.push_back(file.string() + ": includes " + header.string() + " (layer " +
                         std::to_string(own->second) + " < " +
                         (theirs == layers.end() ? std::string("none") : std::to_string(theirs->second)) +
                         ")");
      }
    }
  }
  return faults;
}

}  // namespace nb::test
