#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace quellor::testing {

// A stand-in `xdg-open` as the whole PATH: it writes each argument it got, NUL-terminated, to a
// record file (renamed into place, so a reader never sees half of it).
class FakeOpener {
  public:
    explicit FakeOpener(const std::filesystem::path& dir)
        : bin_(dir / "bin"), record_(dir / "opened"), path_("PATH", bin_.string()) {
        std::filesystem::create_directories(bin_);
        std::ofstream script(bin_ / "xdg-open");
        script << "#!/bin/sh\n"
               << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << record_.string()
               << ".part'\n"
               << "/bin/mv '" << record_.string() << ".part' '" << record_.string() << "'\n";
        script.close();
        std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    }

    const std::filesystem::path& bin() const { return bin_; }
    bool ran() const { return std::filesystem::exists(record_); }

    // The arguments of the run, once it has finished (empty when it never ran).
    std::vector<std::string> arguments() const {
        if (!wait_until([&] { return ran(); })) {
            return {};
        }
        std::ifstream in(record_, std::ios::binary);
        std::vector<std::string> args;
        std::string arg;
        while (std::getline(in, arg, '\0')) {
            args.push_back(arg);
        }
        return args;
    }

  private:
    std::filesystem::path bin_;
    std::filesystem::path record_;
    ScopedEnv path_;
};

}  // namespace quellor::testing
