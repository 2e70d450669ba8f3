#include "engine/engine_installer.h"

#include "config/path_text.h"
#include "engine/engine_control.h"
#include "platform/powershell_text.h"
#include "platform/process.h"

namespace quellor::engine {

namespace fs = std::filesystem;

bool verify_ollama_installer(const fs::path& installer, const std::string& /*checksum_url*/) {
    const std::string command =
        "$s = Get-AuthenticodeSignature -LiteralPath " +
        platform::powershell_literal(config::path_text(installer)) +
        "; if ($s.Status -ne 'Valid') { exit 2 }; "
        "if ($s.SignerCertificate.Subject -notmatch '(^|, )O=Ollama Inc\\.(,|$)') { exit 3 }; "
        "exit 0";
    const platform::ProcessResult run = platform::run_process(
        "powershell.exe", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", command},
        std::chrono::minutes(5), hidden_creation_flags(), false);
    return run.started && !run.timed_out && run.exit_code == 0;
}

std::string rejected_installer_message() {
    return "The Ollama installer did not pass its Windows signature check.";
}

namespace detail {

std::string installer_file_name(const std::string& /*url*/) {
    return "OllamaSetup.exe";
}

std::optional<std::string> run_ollama_installer(const fs::path& installer,
                                                const std::function<bool()>& /*cancelled*/) {
    const platform::ProcessResult run =
        platform::run_process(installer, {"/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES"},
                              std::nullopt, hidden_creation_flags(), false);
    if (!run.started) {
        return std::string("The Ollama installer could not be started.");
    }
    if (run.exit_code != 0) {
        return "Ollama installation failed with exit code " + std::to_string(run.exit_code) + ".";
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace quellor::engine
