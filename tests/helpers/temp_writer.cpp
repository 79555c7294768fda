// A writer that the tests kill while it writes: `pelmo_temp_writer PATH named|unnamed` starts a
// temporary file for PATH the given way, writes into it, says "writing" on standard output and
// waits to be killed. What it leaves is what any of our writers killed at that moment leaves.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "utils/temp_file.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    pelmo::files::TempFile::use_named_files_only(std::string_view(argv[2]) == "named");
    auto file = pelmo::files::TempFile::create(argv[1], 0666, pelmo::files::ModeRule::less_umask);
    if (!file || !file->write("half written")) return 1;
    std::puts("writing");
    std::fflush(stdout);
    for (;;) ::pause();
}
