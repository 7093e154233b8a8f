#include "esdc/invoice/unstored.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "esdc/store/store.hpp"
#include "lib/fsx/fsx.hpp"

namespace kvirn::esdc::invoice {

namespace {

// Beyond this, done lines are dropped by writing the open records alone.
constexpr uint64_t kRewriteBytes = 16 << 20;
// No record is longer: a request, its copy and the response each within the API's bounds.
constexpr size_t kLineBytes = size_t{256} << 20;
constexpr std::string_view kDonePrefix = "{\"done\":";

// Whether path still names the file open at fd.
bool Named(int fd, const std::string& path) {
    struct stat a {}, b {};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the regular file at path (made when missing) for appending, never waiting: a FIFO
// in its place is refused.
Result<int> OpenAppend(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(SysError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(Errorf("open {}: not a regular file", path));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Result<void> AppendTo(const std::string& path, std::string_view bytes) {
    const int fd = TRY(OpenAppend(path));
    Error failed;
    for (size_t off = 0; !failed && off < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno != EINTR) failed = SysError("write", path, errno);
        if (n > 0) off += static_cast<size_t>(n);
    }
    if (!failed && ::fdatasync(fd) != 0) failed = SysError("sync", path, errno);
    ::close(fd);
    if (failed) return Fail(failed);
    return {};
}

}  // namespace

const json::RecordTable& SignedInvoice::JsonTable() {
    using R = SignedInvoice;
    static const json::FieldDesc f[] = {
        json::Field<R, &R::Key>("key"),
        json::Field<R, &R::Pos>("pos", json::Omit::Absent),
        json::Field<R, &R::Request>("request"),
        json::Field<R, &R::Copy>("copy", json::Omit::Absent),
        json::Field<R, &R::Response>("response"),
    };
    static const json::RecordTable t{"invoice.SignedInvoice", f};
    return t;
}

std::string SignedInvoice::Number() const { return Response ? Response->InvoiceNumber.value_or("") : ""; }

std::string SignedInvoice::UID() const { return Response ? Response->RequestedBy.value_or("") : ""; }

int64_t SignedInvoice::Counter() const { return Response ? Response->TotalCounter.value_or(0) : 0; }

Result<std::string> EncodeSignedInvoice(const SignedParts& s) {
    try {
        std::string out = "{\"key\":" + json::Marshal(s.Key);
        if (s.Pos) out += ",\"pos\":" + json::Marshal(*s.Pos);
        out += ",\"request\":" + json::Marshal(s.Request);
        if (s.Copy) out += ",\"copy\":" + json::Marshal(*s.Copy);
        out += ",\"response\":" + json::Marshal(s.Response) + "}";
        return out;
    } catch (const std::exception& e) {
        return Fail(Errorf("invoice: couldn't encode the record of a signed invoice: {}", e.what()));
    }
}

Result<SignedInvoice> DecodeSignedInvoice(std::string_view text, bool keyless) {
    SignedInvoice s;
    if (auto r = json::Unmarshal(text, s); !r) return Fail(Wrap(r.error(), "invoice: a record is unreadable"));
    if (!s.Request || !s.Response || !s.Response->InvoiceNumber || (s.Key.empty() && !keyless))
        return Fail(Error::New("invoice: a record is incomplete"));
    // Both name files of the store.
    if ((!s.Key.empty() && !store::SafeName(s.Key)) || !store::SafeName(*s.Response->InvoiceNumber))
        return Fail(Error::New("invoice: a record names a file that is not a safe name"));
    return s;
}

Result<std::optional<SignedInvoice>> ReadSignedInvoice(const std::string& path) {
    auto data = fsx::ReadFileLimited(path, kLineBytes);
    if (!data) {
        if (IsNotExist(data.error())) return std::optional<SignedInvoice>();
        return Fail(data.error());
    }
    auto s = DecodeSignedInvoice(*data);
    if (!s) return Fail(Wrapf(s.error(), "invoice: the record {} is unreadable", path));
    return std::optional<SignedInvoice>(std::move(*s));
}

Records::~Records() { close(); }

void Records::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<void> Records::ensureOpen() {
    if (fd_ >= 0 && Named(fd_, path_)) return {};
    // Gone from under its name (the folder moved or replaced): a new file takes the open ones.
    const bool moved = fd_ >= 0;
    close();
    if (moved && !open_.empty()) TRY(rewrite());
    fd_ = TRY(OpenAppend(path_));
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    cut_ = false;
    return {};
}

Result<void> Records::put(std::string_view bytes) {
    TRY(ensureOpen());
    const uint64_t before = size_;
    std::string line;
    if (cut_) {
        line.reserve(bytes.size() + 1);
        line = "\n";
        line += bytes;
        bytes = line;
    }
    Error failed;
    size_t off = 0;
    while (!failed && off < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno != EINTR) failed = SysError("write", path_, errno);
        if (n > 0) off += static_cast<size_t>(n);
    }
    if (!failed) {
        size_ = before + bytes.size();
        cut_ = false;
        return {};
    }
    if (off > 0) {
        // Taken back, so that no record is glued to a cut one.
        if (::ftruncate(fd_, static_cast<off_t>(before)) == 0)
            size_ = before;
        else
            cut_ = true, size_ = before + off;
    }
    return Fail(failed);
}

Result<void> Records::Append(const std::string& number, std::string_view record) {
    broken_ = true;  // until written whole
    std::string line;
    line.reserve(record.size() + 1);
    line += record;
    line += '\n';
    TRY(put(line));
    line.pop_back();
    open_[number] = std::move(line);
    // The pages of a failed flush may be gone: the records are written whole again instead.
    if (::fdatasync(fd_) != 0) {
        const Error failed = SysError("sync", path_, errno);
        if (auto r = rewrite(); !r) return Fail(Wrap(r.error(), failed.Text()));
    }
    broken_ = false;
    return {};
}

Result<void> Records::Mend() {
    if (!broken_) return {};
    if (loaded_) {
        TRY(rewrite());
    } else {
        TRY(ensureOpen());
    }
    broken_ = false;
    return {};
}

void Records::Done(const std::string& number) {
    if (open_.erase(number) == 0) return;
    owed_.insert(number);
    if (open_.empty() && ensureOpen() && ::ftruncate(fd_, 0) == 0) {
        size_ = 0;
        cut_ = false;
        owed_.clear();
        return;
    }
    // Marks not written before are owed too, so that no record stays open in the file.
    std::string marks;
    for (const auto& n : owed_) marks += std::string(kDonePrefix) + json::Marshal(n) + "}\n";
    if (!put(marks)) return;  // still owed: written with the next mark or the next rewrite
    owed_.clear();
    if (size_ > kRewriteBytes) (void)rewrite();
}

Result<void> Records::rewrite() {
    // Only a file is written over: a FIFO or a folder in its place stays.
    if (struct stat st {}; ::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return Fail(Errorf("write {}: not a regular file", path_));
    std::string all;
    for (const auto& [number, line] : open_) {
        all += line;
        all += '\n';
    }
    fsx::AtomicOptions how;
    how.mode = 0600;
    how.flushRequired = true;
    TRY(fsx::WriteFileAtomic(path_, all, how));
    close();
    owed_.clear();
    return {};
}

Result<Records::Left> Records::Load() {
    close();
    open_.clear();
    owed_.clear();
    loaded_ = false;
    Left left;
    std::map<std::string, size_t> at;  // a number's place in left.open
    std::string bad;
    bool dropped = false;
    auto each = [&](std::string_view line) {
        if (line.empty()) return;
        if (line.starts_with(kDonePrefix) && line.ends_with('}')) {
            std::string number;
            if (json::Unmarshal(line.substr(kDonePrefix.size(), line.size() - kDonePrefix.size() - 1), number)) {
                if (auto it = at.find(number); it != at.end()) {
                    left.open[it->second].Response.reset();  // dropped below
                    at.erase(it);
                    open_.erase(number);
                }
                dropped = true;
                return;
            }
        }
        auto s = DecodeSignedInvoice(line);
        if (!s) {
            bad += line;
            bad += '\n';
            ++left.unreadable;
            return;
        }
        const std::string number = s->Number();
        if (auto it = at.find(number); it != at.end()) {
            left.open[it->second].Response.reset();  // written again later: the later one holds
            dropped = true;
        }
        at[number] = left.open.size();
        open_[number] = std::string(line);
        left.open.push_back(std::move(*s));
    };
    // Read as it was when opened, line by line, never more than a record can be.
    auto long_ = fsx::ReadLines(path_, kLineBytes, each);
    if (!long_) {
        loaded_ = IsNotExist(long_.error());
        if (loaded_) return left;
        return Fail(long_.error());
    }
    loaded_ = true;
    // Too long for a record: not kept aside, counted.
    left.unreadable += *long_;
    dropped = dropped || *long_ > 0;
    std::erase_if(left.open, [](const SignedInvoice& s) { return !s.Response; });
    // Bytes that cannot be kept aside stay where they are.
    if (!bad.empty())
        if (auto r = AppendTo(path_ + ".bad", bad); !r) left.failed = r.error();
    if (!left.failed && (!bad.empty() || dropped))
        if (auto r = rewrite(); !r) left.failed = r.error();
    return left;
}

}  // namespace kvirn::esdc::invoice
