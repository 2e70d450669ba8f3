#include "platform/process.h"

#include <windows.h>

#include <algorithm>

#include "config/environment.h"
#include "config/path_text.h"

namespace quellor::platform {

namespace fs = std::filesystem;

namespace {
std::vector<std::wstring> split_list(const std::wstring& list) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(L';', start), list.size());
        std::wstring part = list.substr(start, end - start);
        start = end + 1;
        // Entries may come in quotes, as Windows itself accepts them.
        if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') {
            part = part.substr(1, part.size() - 2);
        }
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
    }
    return parts;
}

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

// The command line of a program and its UTF-8 arguments.
std::wstring command_line(const fs::path& program, const std::vector<std::string>& args) {
    std::wstring command = quote_argument(program.wstring());
    for (const auto& arg : args) {
        command += L" " + quote_argument(config::path_from_text(arg).wstring());
    }
    return command;
}

// CreateProcessW looks for a bare program name only in the current folder, so a name such as
// "powershell.exe" is looked up on the search path first.
std::optional<fs::path> resolve_program(const fs::path& program) {
    if (program.has_parent_path()) {
        return program;
    }
    return find_executable(config::path_text(program));
}
}  // namespace

std::optional<fs::path> find_executable(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos) {
        return std::nullopt;
    }
    const std::wstring path = config::env_path("PATH").value_or(fs::path()).wstring();
    const std::wstring extensions =
        config::env_path("PATHEXT").value_or(fs::path(L".COM;.EXE;.BAT;.CMD")).wstring();
    const fs::path file = config::path_from_text(name);
    std::vector<fs::path> names;
    if (file.has_extension()) {
        names.push_back(file);  // already names its kind, as "powershell.exe" does
    }
    for (const auto& extension : split_list(extensions)) {
        names.push_back(fs::path(file.wstring() + extension));
    }
    for (const auto& dir : split_list(path)) {
        for (const auto& candidate_name : names) {
            const fs::path candidate = fs::path(dir) / candidate_name;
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
    const auto resolved = resolve_program(program);
    if (!resolved) {
        return false;
    }
    std::wstring command = command_line(*resolved, args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(resolved->c_str(), command.data(), nullptr, nullptr, FALSE,
                        creation_flags | DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> time_limit,
                          unsigned long creation_flags, bool capture_output) {
    constexpr std::size_t kMaxOutput = 1024 * 1024;
    ProcessResult result;
    const auto resolved = resolve_program(program);
    if (!resolved) {
        return result;
    }
    std::wstring command = command_line(*resolved, args);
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
        CreateProcessW(resolved->c_str(), command.data(), nullptr, nullptr, TRUE,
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
