#pragma once
// What every benchmark prints along with its figures.
#include <fstream>
#include <string>

namespace pelmo::bench {

// The machine's load averages as /proc/loadavg gives them, one line.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace pelmo::bench
