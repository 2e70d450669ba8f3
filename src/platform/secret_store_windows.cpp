#include "platform/secret_store.h"

#include <system_error>

#include <windows.h>
#include <dpapi.h>

#ifdef _MSC_VER
#pragma comment(lib, "crypt32.lib")
#endif

namespace quellor::platform {

namespace {
DATA_BLOB blob_of(std::string_view bytes) {
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

// Copies the buffer the data-protection call allocated and releases it in every case.
std::string take_output(DATA_BLOB& output) {
    struct Release {
        BYTE* data;
        ~Release() { LocalFree(data); }
    } release{output.pbData};
    return std::string(reinterpret_cast<const char*>(output.pbData), output.cbData);
}

std::wstring wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}
}  // namespace

bool store_secret(const std::string&, const std::string&, const std::string&) {
    return false;
}

std::optional<std::string> lookup_secret(const std::string&) {
    return std::nullopt;
}

void clear_secret(const std::string&) {}

std::string protect_for_current_user(std::string_view data, std::string_view description,
                                     std::string_view entropy) {
    DATA_BLOB input = blob_of(data);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB output{};
    const std::wstring label = wide(description);
    if (!CryptProtectData(&input, label.c_str(), &extra, nullptr, nullptr, 0, &output)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CryptProtectData");
    }
    return take_output(output);
}

std::optional<std::string> unprotect_for_current_user(std::string_view blob,
                                                      std::string_view entropy) {
    DATA_BLOB input = blob_of(blob);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB output{};
    if (!CryptUnprotectData(&input, nullptr, &extra, nullptr, nullptr, 0, &output)) {
        return std::nullopt;
    }
    return take_output(output);
}

}  // namespace quellor::platform
