#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <zip.h>

#include <gtest/gtest.h>

namespace quellor::testing {

struct MemberSpec {
    std::string name;
    std::string bytes;
};

// Writes a ZIP archive with the given members, in order.
inline void make_zip(const std::filesystem::path& path, const std::vector<MemberSpec>& members) {
    int error = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& m : members) {
        zip_source_t* source = zip_source_buffer(archive, m.bytes.data(), m.bytes.size(), 0);
        ASSERT_GE(zip_file_add(archive, m.name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

}  // namespace quellor::testing
