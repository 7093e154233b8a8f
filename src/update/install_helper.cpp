#include "update/install_helper.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "lib/codec/codec.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"
#include "lib/text/text.hpp"
#include "update/internal.hpp"
#include "update/platform.hpp"
#include "update/service.hpp"

extern char** environ;

namespace kvirn::update {
namespace {

// Copies the package, which the service's user could still change, into a file of our own
// while hashing it; the copy is what gets checked and installed.
Result<std::string> privateCopy(const std::string& src, const File& f) {
    int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return Fail(SysError("open", src, errno));
    std::string tmp = "/var/tmp/kvirn-package-XXXXXX";
    int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        Error e = SysError("create", tmp, errno);
        ::close(in);
        return Fail(e);
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    int64_t n = 0;
    Error err;
    if (auto c = copyFile(in, src, out, tmp, [&](std::string_view piece) {
            EVP_DigestUpdate(md.get(), piece.data(), piece.size());
            n += static_cast<int64_t>(piece.size());
        });
        !c)
        err = c.error();
    ::close(in);
    if (::close(out) != 0 && !err) err = SysError("close", tmp, errno);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), sum, &len);
    if (!err && (n != f.Size || !text::AsciiEqualFold(codec::HexLower({sum, len}), f.SHA256)))
        err = Error::New("update: the package doesn't match the release (size or SHA-256)");
    if (err) {
        ::unlink(tmp.c_str());
        return Fail(err);
    }
    return tmp;
}

void answer(const std::string& updateDir, int64_t build, const Error& err, Time now) {
    HelperAnswer a{build, err.Text(), hostTime(now)};
    (void)fsx::WriteFileAtomic(fsx::Join({updateDir, "result.json"}), json::Marshal(a), {.mode = 0644});
}

}  // namespace

Result<void> InstallPackage(const std::string& format, const std::string& package) {
    std::vector<std::string> args;
    if (format == "deb") args = {"/usr/bin/dpkg", "-i", package};
    else if (format == "rpm") args = {"/usr/bin/rpm", "-U", "--replacepkgs", package};
    else return Fail(Errorf("update: unknown package format {}", text::Quote(format)));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return Fail(SysError("fork/exec", args[0], rc));
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return Fail(Errorf("{}: exit status {}", args[0], WIFEXITED(st) ? WEXITSTATUS(st) : -1));
    return {};
}

Result<int64_t> RunHelper(const HelperDeps& d) {
    std::string updateDir = fsx::Join({d.Dir, "update"});
    std::string requestPath = fsx::Join({updateDir, "install"});
    auto now = d.Now ? d.Now : [] { return Clock::now(); };
    auto text = fsx::ReadFileLimited(requestPath, 1 << 20);
    if (!text) return Fail(IsNotExist(text.error()) ? Error::New("update: no installation was requested") : text.error());
    // One request, one run: a request that fails here is not tried again by the next trigger.
    ::unlink(requestPath.c_str());
    HelperRequest req;
    TRY(json::Unmarshal(*text, req));
    auto rel = TRY(Parse(d.Key, req.Release));
    auto fail = [&](Error e) -> Result<int64_t> {
        answer(updateDir, rel.Build, e, now());
        return Fail(e);
    };
    const auto* files = rel.For(kPlatformName);
    if (!files || files->size() != 1 || (*files)[0].Name != req.File)
        return fail(Errorf("update: build {} has no package {} for {}", rel.Build, text::Quote(req.File), kPlatformName));
    const File& f = (*files)[0];
    // The stored file is unpacked; a compressed package could not be checked again here.
    if (unpacked(f.Name) != f.Name) return fail(Error::New("update: a package must not be compressed"));
    auto copy = privateCopy(fsx::Join({updateDir, std::to_string(rel.Build), f.Name}), f);
    if (!copy) return fail(copy.error());
    auto installed = d.Install(d.Format, *copy);
    ::unlink(copy->c_str());
    if (!installed) return fail(installed.error());
    return rel.Build;
}

}  // namespace kvirn::update
