#include "platform/process.h"

#include <windows.h>

#include "config/environment.h"

namespace quellor::platform {

namespace fs = std::filesystem;

std::optional<fs::path> find_executable(const std::string& name) {
    const std::string path = config::env_value("PATH").value_or("");
    std::string extensions = config::env_value("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(';', start), path.size());
        const fs::path dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) {
            continue;
        }
        std::size_t ext_start = 0;
        while (ext_start <= extensions.size()) {
            const std::size_t ext_end =
                std::min(extensions.find(';', ext_start), extensions.size());
            const fs::path candidate =
                dir / (name + extensions.substr(ext_start, ext_end - ext_start));
            ext_start = ext_end + 1;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

bool start_detached(const fs::path& program, const std::vector<std::string>& args,
                    unsigned long creation_flags) {
    std::wstring command = L"\"" + program.wstring() + L"\"";
    for (const auto& arg : args) {
        command += L" \"" + fs::path(arg).wstring() + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, FALSE,
                        creation_flags | DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

}  // namespace quellor::platform
