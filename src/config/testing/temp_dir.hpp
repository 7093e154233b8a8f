// Helpers of the settings tests: a temporary installation directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/fsx/fsx.hpp"

namespace kvirn::config::testing {

// Owns one freshly made directory for as long as the object lives. Copying is deleted because two
// owners would both remove the same tree.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the six X characters, so it needs this mutable
        // string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvirn-config-XXXXXX").string();
        char* d = mkdtemp(tmpl.data());
        // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
        if (d) path_ = d;
    }
    ~TempDir() {
        // With an error code, remove_all reports failure without throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File() const { return path_ + "/config/config.yaml"; }
    void Write(std::string_view text) const {
        // A failed ASSERT leaves only Write; the calling test goes on.
        ASSERT_TRUE(fsx::MkdirAll(path_ + "/config"));
        ASSERT_TRUE(fsx::WriteFileAtomic(File(), text));
    }
    std::string Read() const {
        auto r = fsx::ReadFile(File());
        return r ? *r : "<" + r.error().Text() + ">";
    }
    bool Exists() const { return fsx::Exists(File()); }

private:
    std::string path_;
};

// The parts of two texts that differ, after the longest common prefix and suffix.
inline std::pair<std::string, std::string> Changed(std::string_view a, std::string_view b) {
    size_t pre = 0;
    while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
    // The suffix may not reach into the prefix: "aa" and "aaa" give "" and "a".
    size_t suf = 0;
    while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
    return {std::string(a.substr(pre, a.size() - pre - suf)), std::string(b.substr(pre, b.size() - pre - suf))};
}

}  // namespace kvirn::config::testing
