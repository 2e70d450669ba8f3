#include <windows.h>

#include <cstdint>
#include <optional>
#include <variant>

#include <gtest/gtest.h>

#include "platform/theme_query.h"

namespace quellor::platform {
namespace {

constexpr const wchar_t* kKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr const wchar_t* kValue = L"AppsUseLightTheme";

// Owns the Personalize key for a test and puts back what it held before.
class PersonalizeKey {
  public:
    PersonalizeKey() {
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
        DWORD value = 0;
        DWORD size = sizeof value;
        if (RegGetValueW(key_, nullptr, kValue, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
            ERROR_SUCCESS) {
            saved_ = value;
        }
    }
    ~PersonalizeKey() {
        if (saved_) {
            set(*saved_);
        } else {
            remove();
        }
        RegCloseKey(key_);
    }
    PersonalizeKey(const PersonalizeKey&) = delete;
    PersonalizeKey& operator=(const PersonalizeKey&) = delete;

    void set(DWORD value) {
        ASSERT_EQ(RegSetValueExW(key_, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof value),
                  ERROR_SUCCESS);
    }
    void set_text(const wchar_t* text) {
        ASSERT_EQ(RegSetValueExW(key_, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                 static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    void remove() { RegDeleteValueW(key_, kValue); }

  private:
    HKEY key_ = nullptr;
    std::optional<DWORD> saved_;
};

struct ThemeCase {
    const char* name;
    std::variant<std::monostate, DWORD, const wchar_t*> stored;  // monostate: value absent
    std::optional<std::uint32_t> value;
    bool light;
};

TEST(ThemeQueryWindows, ReadsAppsUseLightThemeFromTheRegistry) {
    const ThemeCase cases[] = {
        {"light", DWORD{1}, 1u, true},
        {"dark", DWORD{0}, 0u, false},
        {"any other number is light", DWORD{2}, 2u, true},
        {"absent", std::monostate{}, std::nullopt, true},
        {"not a number", L"0", std::nullopt, true},
    };
    PersonalizeKey key;
    for (const ThemeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (const auto* number = std::get_if<DWORD>(&c.stored)) {
            key.set(*number);
        } else if (const auto* text = std::get_if<const wchar_t*>(&c.stored)) {
            key.set_text(*text);
        } else {
            key.remove();
        }
        EXPECT_EQ(apps_use_light_theme_value(), c.value);
        EXPECT_EQ(windows_apps_use_light_theme(), std::optional<bool>(c.light));
    }
}

}  // namespace
}  // namespace quellor::platform
