#include "update/install_helper.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "lib/codec/codec.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "update/internal.hpp"
#include "update/platform.hpp"
#include "update/service.hpp"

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

Result<void> RunPackageManager(const std::vector<std::string>& args) {
    // A clean start: the service's blocked termination signals must not reach the package
    // manager, which a stop of the service has to be able to end.
    auto pid = proc::Spawn(args);
    if (!pid) {
        const Errno* e = pid.error().As<Errno>();
        return Fail(SysError("fork/exec", args.empty() ? "" : args[0], e ? e->code : EINVAL));
    }
    int st = 0;
    while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return Fail(Errorf("{}: exit status {}", args[0], WIFEXITED(st) ? WEXITSTATUS(st) : -1));
    return {};
}

Result<void> InstallPackage(const std::string& format, const std::string& package) {
    if (format == "deb") return RunPackageManager({"/usr/bin/dpkg", "-i", package});
    if (format == "rpm") return RunPackageManager({"/usr/bin/rpm", "-U", "--replacepkgs", package});
    return Fail(Errorf("update: unknown package format {}", text::Quote(format)));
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
