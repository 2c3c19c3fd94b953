// The source tree's layers hold: no file includes a header of a layer above
// its own (support/source_layers.hpp has the order), and the check finds a
// file that does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "support/source_layers.hpp"

namespace nb::test {
namespace {

namespace fs = std::filesystem;

TEST(SourceLayers, no_folder_includes_a_layer_above_its_own) {
  auto faults = layerFaults(NETBRIDGE_SOURCE_DIR);
  std::string all;
  for (const auto& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

// A small tree with one file per case; each case's include must be found
// (or not) as the table says.
struct LayerCase {
  const char* file;
  const char* includes;
  bool fault;
};

TEST(SourceLayers, check_finds_an_include_that_climbs) {
  const LayerCase cases[] = {
      {"packet/frame.hpp", "guest/guest.hpp", true},     // the bottom reaching the top
      {"tcp/flow.cpp", "guest/guest.hpp", true},         // a relay reaching its owner
      {"port/port.cpp", "services/arp.hpp", true},       // one layer up
      {"tcp/flow.hpp", "udp/flows.hpp", false},          // beside
      {"guest/guest.cpp", "tcp/flow.hpp", false},        // down
      {"main.cpp", "guest/guest.hpp", false},            // start-up sees all
      {"newfolder/thing.cpp", "base/clock.hpp", true},   // a folder with no layer
  };
  for (const auto& c : cases) {
    fs::path one = fs::temp_directory_path() / ("source-layers-" + std::to_string(::getpid()));
    fs::remove_all(one);
    for (fs::path p : {fs::path(c.file), fs::path(c.includes)}) {
      fs::create_directories((one / p).parent_path());
      std::ofstream(one / p).flush();
    }
    std::ofstream(one / c.file) << "#include \"" << c.includes << "\"\n";
    auto faults = layerFaults(one);
    EXPECT_EQ(!faults.empty(), c.fault) << c.file << " includes " << c.includes;
    fs::remove_all(one);
  }
}

}  // namespace
}  // namespace nb::test
