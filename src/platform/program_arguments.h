#pragma once

#include <string>
#include <vector>

namespace quellor::platform {

// The program's command-line arguments as UTF-8 text, the program's name first. On Windows
// main()'s own arguments are in the ANSI code page, which cannot hold every file name.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace quellor::platform
