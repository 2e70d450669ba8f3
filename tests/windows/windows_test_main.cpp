// The Windows test program. Started as "--child <mode> ..." it is instead the small program the
// process tests run:
//   echo <exit code> <args...>  prints whether it has a console window, then each argument on
//                               a line of its own, and exits with the code
//   touch <file>                creates the file and exits
//   hang                        never exits on its own
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "windows_test_util.h"

namespace {

int run_child(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 2 ? argv[2] : L"";
    if (mode == L"echo" && argc > 3) {
        std::printf("console=%d\n", GetConsoleWindow() != nullptr ? 1 : 0);
        for (int i = 4; i < argc; ++i) {
            std::printf("%s\n", quellor::testing::utf8_of(argv[i]).c_str());
        }
        std::fflush(stdout);
        return std::stoi(argv[3]);
    }
    if (mode == L"touch" && argc > 3) {
        std::ofstream(std::filesystem::path(argv[3])) << "started";
        return 0;
    }
    if (mode == L"hang") {
        Sleep(INFINITE);
    }
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    int wide_count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
    if (wide != nullptr && wide_count > 1 && std::wstring(wide[1]) == L"--child") {
        const int code = run_child(wide_count, wide);
        LocalFree(wide);
        return code;
    }
    LocalFree(wide);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
