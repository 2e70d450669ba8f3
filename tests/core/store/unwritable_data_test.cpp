// A data folder or database that cannot be written is found when the store opens, not at the
// first change. Root ignores permission bits, so the files are made immutable instead (a file
// system flag that binds root too); where that flag cannot be set the test is skipped.
#include <gtest/gtest.h>

#include "store/conversation_store.h"
#include "store/store_error.h"
#include "support/test_env.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace quellor::store {
namespace {

namespace fs = std::filesystem;

// Sets or clears the immutable flag; false where the file system or the account cannot.
bool set_immutable(const fs::path& path, bool on) {
#ifdef __linux__
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
#else
    (void)path;
    (void)on;
    return false;
#endif
}

// Immutable while it lives.
class Immutable {
  public:
    explicit Immutable(fs::path path) : path_(std::move(path)), set_(set_immutable(path_, true)) {}
    ~Immutable() {
        if (set_) {
            set_immutable(path_, false);
        }
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

  private:
    fs::path path_;
    bool set_;
};

TEST(UnwritableDataTest, AReadOnlyDatabaseOrDataFolderIsNamedAtOpen) {
    const testing::TempAppData app;
    const fs::path db_path = app.app_dir() / "quellor.db";
    struct Case {
        const char* name;
        fs::path made_read_only;
    };
    const Case cases[] = {
        {"the database file", db_path},
        {"the data folder", app.app_dir()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const ConversationStore first(db_path);
            first.create_conversation({.title = "Kept"});
        }
        const Immutable locked(c.made_read_only);
        if (!locked.set()) {
            GTEST_SKIP() << "this file system cannot make a file immutable here";
        }
        try {
            const ConversationStore store(db_path);
            ADD_FAILURE() << "opened without a word";
        } catch (const UnwritableError& error) {
            EXPECT_EQ(error.path(), c.made_read_only);
            EXPECT_NE(std::string(error.what()).find("read-only"), std::string::npos);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "another failure: " << error.what();
        }
    }
}

}  // namespace
}  // namespace quellor::store
