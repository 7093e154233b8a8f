/*
 * Puts missing default files into the installation directory and locates the PKCS#11 module.
 * Install walks the list and lets writeNew create what is absent; PKCS11 only checks that the
 * system's module is there.
 */
#include "bundle/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.hpp"
#include "lib/fsx/fsx.hpp"

namespace kvirn::bundle {

const std::vector<DefaultFile>& defaultFiles() {
    static const std::vector<DefaultFile> files = {
        {"config/config.yaml", config::DefaultFileText()},
    };
    return files;
}

Result<void> writeNew(const std::string& path, std::string_view bytes) {
    TRY(fsx::MkdirAll(fsx::Dir(path), 0755));
    int fd;
    do {
        // O_EXCL makes the test and the creation one step, so a file that appears after the check
        // in Install is kept, not overwritten.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return Fail(SysError("open", path, errno));
    }
    size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from done.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before close and unlink, which may change errno. A write of 0 bytes sets no
            // errno and is reported as EIO.
            int err = n < 0 ? errno : EIO;
            close(fd);
            unlink(path.c_str());
            return Fail(SysError("write", path, err));
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) return Fail(SysError("close", path, errno));
    return {};
}

InstallResult Install(const std::string& dir) { return Install(dir, defaultFiles()); }

InstallResult Install(const std::string& dir, std::span<const DefaultFile> files) {
    InstallResult r;
    for (const auto& f : files) {
        std::string target = fsx::Join({dir, f.path});
        struct stat st{};
        if (stat(target.c_str(), &st) == 0 || errno != ENOENT) continue;  // present, or not ours to judge
        // The first failure ends the walk; created still names the files written before it.
        if (auto w = writeNew(target, f.bytes); !w) {
            r.error = w.error();
            break;
        }
        r.created.push_back(target);
    }
    return r;
}

std::string OpenSCModule() {
#ifdef KVIRN_LIBRARY_ARCH
    return "/usr/lib/" KVIRN_LIBRARY_ARCH "/opensc-pkcs11.so";
#else
    return "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
#endif
}

Result<Module> PKCS11(const std::string& dir) { return PKCS11(dir, OpenSCModule()); }

Result<Module> PKCS11(const std::string&, const std::string& module) {
    struct stat st{};
    if (stat(module.c_str(), &st) != 0) return Fail(SysError("stat", module, errno));
    // written is false because the module belongs to the system.
    return Module{module, false};
}

}  // namespace kvirn::bundle
