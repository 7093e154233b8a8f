// Downloads of release files: streamed to disk with their size and SHA-256 checked, gzip
// members unpacked, the token written last to mark a complete download.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "lib/codec/codec.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"
#include "update/download.hpp"
#include "update/internal.hpp"
#include "update/service.hpp"
#include "update/url.hpp"

namespace kvirn::update {

const Error ErrMismatch = Error::Sentinel("the file doesn't match the release (size or SHA-256)");

namespace {

// Owns one descriptor. The destructor ignores a failing close, so a writer calls Close to learn of
// a late write error.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now; the close's own failure.
    Result<void> Close(const std::string& path) {
        int fd = fd_;
        // Cleared first, so the destructor can't close the same number again after another open
        // has reused it.
        fd_ = -1;
        if (::close(fd) != 0) return Fail(SysError("close", path, errno));
        return {};
    }

private:
    int fd_;
};

// write may take fewer bytes than asked for or be interrupted by a signal, so it loops: of 100
// bytes with 60 written, p moves on by 60 and n becomes 40.
Result<void> writeAll(int fd, const char* p, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return Fail(SysError("write", path, errno));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

// The umask can take bits from open's mode, and an existing file keeps its old one, so fchmod sets
// the mode for both.
Result<int> create(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Fail(SysError("open", path, errno));
    ::fchmod(fd, mode);
    return fd;
}

}  // namespace

// Hashes and counts each piece as it is written, so the file needn't be read back. On failure the
// partial file stays at path; fetch deletes it.
Result<void> save(const std::string& path, const Reader& reader, int64_t size, std::string_view digest) {
    Fd out(TRY(create(path, 0644)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    int64_t copied = 0;
    Error copyErr;
    auto r = reader([&](std::string_view piece) {
        if (auto w = writeAll(out.get(), piece.data(), piece.size(), path); !w) {
            copyErr = w.error();
            return false;
        }
        EVP_DigestUpdate(md.get(), piece.data(), piece.size());
        copied += static_cast<int64_t>(piece.size());
        return true;
    });
    auto closed = out.Close(path);
    // The write error goes first: a sink that returns false ends the reading without a failure, so
    // r alone wouldn't show it.
    if (copyErr) return Fail(copyErr);
    if (!r) return Fail(r.error());
    if (!closed) return Fail(closed.error());
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), sum, &len);
    if (copied != size || !text::AsciiEqualFold(codec::HexLower({sum, len}), digest)) return Fail(ErrMismatch);
    return {};
}

// gzread joins successive gzip members into one stream. A failure can leave a partial destination,
// so fetch unpacks to a .tmp name and renames it when complete.
Result<void> gunzip(const std::string& destination, const std::string& source) {
    // Opened by its path, so that zlib's messages name the file ("<path>: incorrect data check").
    if (::access(source.c_str(), R_OK) != 0) return Fail(SysError("open", source, errno));
    gzFile gz = gzopen(source.c_str(), "rbe");
    if (!gz) return Fail(Errorf("gzip: {}: couldn't open", source));
    struct CloseGz {
        gzFile g;
        ~CloseGz() {
            if (g) gzclose(g);
        }
    } closeGz{gz};
    gzbuffer(gz, 64 * 1024);
    // The first member's header: a file that is not gzip fails before anything is written.
    unsigned char magic[2];
    {
        // zlib passes a file without the gzip magic through unchanged, so the two bytes are
        // checked here; otherwise plain data would count as unpacked.
        int fd2 = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd2 < 0) return Fail(SysError("open", source, errno));
        ssize_t n = ::read(fd2, magic, 2);
        ::close(fd2);
        if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return Fail(Error::New("gzip: invalid header"));
    }
    Fd out(TRY(create(destination, 0755)));
    Error copyErr;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) {
            int code = 0;
            const char* msg = gzerror(gz, &code);
            copyErr = Errorf("gzip: {}", msg && *msg ? msg : "read error");
            break;
        }
        if (n == 0) {
            // A count of 0 alone doesn't show whether the data ended properly, so zlib's error
            // state is asked as well.
            int code = 0;
            const char* msg = gzerror(gz, &code);
            if (code != Z_OK && code != Z_STREAM_END) copyErr = Errorf("gzip: {}", msg && *msg ? msg : "read error");
            break;
        }
        if (auto w = writeAll(out.get(), buf.data(), static_cast<size_t>(n), destination); !w) {
            copyErr = w.error();
            break;
        }
    }
    auto closed = out.Close(destination);
    if (copyErr) return Fail(copyErr);
    if (!closed) return Fail(closed.error());
    // The handle is taken from the guard before closing, so that the result of gzclose can be
    // checked without closing it twice.
    gzFile g = closeGz.g;
    closeGz.g = nullptr;
    if (int rc = gzclose(g); rc != Z_OK) return Fail(Errorf("gzip: close: error {}", rc));
    return {};
}

// Saves to .part, checks it, unpacks .gz files to .tmp and renames the result, so a new file gets
// the target name only when complete. The size and digest describe the file as served, so they are
// checked before unpacking.
Result<void> Service::fetch(const std::string& filesURL, const File& f, const std::string& folder) {
    std::string part = fsx::Join({folder, f.Name + ".part"});
    std::string target = fsx::Join({folder, unpacked(f.Name)});
    std::string tmp = target + ".tmp";
    // After a successful rename the old name no longer exists and its unlink does nothing; on an
    // early return the leftovers are removed.
    struct Cleanup {
        std::string a, b;
        ~Cleanup() {
            ::unlink(a.c_str());
            ::unlink(b.c_str());
        }
    } cleanup{part, tmp};
    auto url = TRY(joinURL(filesURL, f.Name));
    HTTPRequest req{"GET", url, {{"Accept-Encoding", "identity"}, {"User-Agent", userAgent()}}, {}, std::chrono::minutes(30),
                    [this] { return stopping_.load(); }};
    std::optional<HTTPResponse> resp;
    // The body goes to disk as it comes, at most size + 1 bytes of it.
    auto reader = [&](const std::function<bool(std::string_view)>& sink) -> Result<void> {
        // For a size of 100, left starts at 101: a longer body gets one byte too many, which save
        // reports as a mismatch, and the transfer stops there.
        int64_t left = f.Size + 1;
        auto r = d_.Client->Do(req, [&](std::string_view piece) {
            if (static_cast<int64_t>(piece.size()) > left) piece = piece.substr(0, static_cast<size_t>(left));
            left -= static_cast<int64_t>(piece.size());
            if (!sink(piece)) return false;
            return left > 0;
        });
        if (!r) return Fail(r.error());
        resp = *r;
        return {};
    };
    auto saved = update::save(part, reader, f.Size, f.SHA256);
    // Looked at before saved, since an error page would normally fail the size or digest check too
    // and hide the status.
    if (resp && resp->Code != 200) return Fail(Errorf("{}: {}", url, resp->Status));
    if (!saved) return Fail(saved.error());
    if (!f.Name.ends_with(".gz") || f.Name.size() <= 3) {
        if (::rename(part.c_str(), target.c_str()) != 0) return Fail(SysError("rename", part, errno));
        return {};
    }
    TRY(gunzip(tmp, part));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return Fail(SysError("rename", tmp, errno));
    return {};
}

Result<Staged> Service::download(const Offer& offer) {
    const auto* files = offer.Release.For(d_.Platform.Name);
    if (!files || files->empty())
        return Fail(Errorf("update: build {} has no files for {}", offer.Release.Build, d_.Platform.Name));
    std::string folder = buildDir(offer.Release.Build);
    TRY(fsx::MkdirAll(folder, 0755));
    for (const auto& f : *files)
        if (auto r = fetch(offer.FilesURL, f, folder); !r) return Fail(Wrap(r.error(), f.Name));
    TRY(fsx::WriteFileAtomic(fsx::Join({folder, "release.token"}), offer.Token, {.mode = 0644}));
    std::string keep = std::to_string(offer.Release.Build);
    // Runs only once the new build is complete. For build 58 the folders 57 and 59 go, while plain
    // files such as state.json stay; if the directory can't be read, the download still succeeds.
    if (auto entries = fsx::ReadDir(updateDir()))
        for (const auto& e : *entries)
            if (e.dir && e.name != keep) removeAll(fsx::Join({updateDir(), e.name}));
    return Staged{offer.Release, offer.Token};
}

}  // namespace kvirn::update
