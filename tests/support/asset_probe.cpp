// Prints where the program's assets are looked up, as seen from wherever this program is copied.
#include <cstdio>

#include "platform/program_location.h"

int main() {
    std::printf("%s\n", quellor::platform::asset_directory().string().c_str());
    return 0;
}
