// Where one guest's capture goes when several guests share one gateway:
// the name given with -pcap, with "-NAME" before its extension.
#pragma once

#include <string>
#include <string_view>

namespace nb {

// "trace.pcap" and "a" give "trace-a.pcap"; "trace" gives "trace-a". The
// extension is the last dot of the file's own name, so dots in folder names
// and a leading dot (".trace") do not count.
std::string captureFileForGuest(std::string_view path, std::string_view guest);

}  // namespace nb
