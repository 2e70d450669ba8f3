#include "platform/process.h"

#include <windows.h>

#include <algorithm>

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

namespace {
std::wstring quote_argument(const std::wstring& arg) {
    // The quoting rules of CommandLineToArgvW: backslashes double only before a quote.
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}
}  // namespace

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> time_limit,
                          unsigned long creation_flags, bool capture_output) {
    constexpr std::size_t kMaxOutput = 1024 * 1024;
    ProcessResult result;
    std::wstring command = quote_argument(program.wstring());
    for (const auto& arg : args) {
        command += L" " + quote_argument(fs::u8path(arg).wstring());
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (capture_output) {
        if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
            return result;
        }
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    }
    HANDLE null_device =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device;
    startup.hStdOutput = capture_output ? write_end : null_device;
    startup.hStdError = null_device;
    // A job ties the program and its children together, so a time limit stops them all.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    PROCESS_INFORMATION info{};
    const BOOL created =
        CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                       creation_flags | CREATE_SUSPENDED, nullptr, nullptr, &startup, &info);
    if (write_end != nullptr) {
        CloseHandle(write_end);
    }
    if (null_device != INVALID_HANDLE_VALUE) {
        CloseHandle(null_device);
    }
    if (!created) {
        if (read_end != nullptr) {
            CloseHandle(read_end);
        }
        if (job != nullptr) {
            CloseHandle(job);
        }
        return result;
    }
    if (job != nullptr) {
        AssignProcessToJobObject(job, info.hProcess);
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    result.started = true;

    const ULONGLONG start = GetTickCount64();
    auto time_left = [&]() -> DWORD {
        if (!time_limit) {
            return INFINITE;
        }
        const ULONGLONG spent = GetTickCount64() - start;
        const auto limit = static_cast<ULONGLONG>(time_limit->count());
        return spent >= limit ? 0 : static_cast<DWORD>(limit - spent);
    };
    if (capture_output) {
        char buffer[4096];
        while (true) {
            DWORD available = 0;
            if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
                break;  // every writer closed its end
            }
            if (available == 0) {
                if (time_left() == 0) {
                    result.timed_out = true;
                    break;
                }
                WaitForSingleObject(info.hProcess, std::min<DWORD>(time_left(), 10));
                continue;
            }
            DWORD got = 0;
            if (!ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) || got == 0) {
                break;
            }
            const std::size_t room = kMaxOutput - std::min(kMaxOutput, result.output.size());
            result.output.append(buffer, std::min<std::size_t>(room, got));
        }
        CloseHandle(read_end);
    }
    if (!result.timed_out && WaitForSingleObject(info.hProcess, time_left()) == WAIT_TIMEOUT) {
        result.timed_out = true;
    }
    if (result.timed_out) {
        if (job != nullptr) {
            TerminateJobObject(job, 1);
        }
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, INFINITE);
    } else {
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        result.exit_code = static_cast<int>(code);
    }
    CloseHandle(info.hProcess);
    if (job != nullptr) {
        CloseHandle(job);
    }
    return result;
}

}  // namespace quellor::platform
