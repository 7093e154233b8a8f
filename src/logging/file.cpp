#include "logging/file.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <sys/stat.h>

#include "lib/fsx/fsx.hpp"
#include "logging/file_io.hpp"

namespace kvirn::logging {

File::File(std::string path, int64_t maxSize, int keep) : path_(std::move(path)), maxSize_(maxSize), keep_(keep) {}

File::~File() { (void)detail::CloseFd(fd_, path_); }

std::shared_ptr<File> NewFile(std::string path, int64_t maxSize, int keep) {
    return std::make_shared<File>(std::move(path), maxSize, keep);
}

Result<size_t> File::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && size_ + static_cast<int64_t>(bytes.size()) > maxSize_) Rotate();
    if (fd_ < 0) {
        TRY(fsx::MkdirAll(fsx::Dir(path_), 0755));
        fd_ = TRY(detail::OpenAppend(path_));
        struct stat st {};
        size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    }
    auto n = detail::WriteAll(fd_, bytes, path_);
    if (n) size_ += static_cast<int64_t>(*n);
    return n;
}

void File::Rotate() {
    // Failures of the single steps are ignored: the next write opens a fresh file in any case.
    (void)detail::CloseFd(fd_, path_);
    auto copy = [this](int n) { return fmt::format("{}.{}", path_, n); };
    (void)std::remove(copy(keep_).c_str());
    for (int n = keep_ - 1; n >= 1; --n) (void)std::rename(copy(n).c_str(), copy(n + 1).c_str());
    (void)std::rename(path_.c_str(), copy(1).c_str());
}

Result<void> File::Close() {
    std::lock_guard lock(mu_);
    return detail::CloseFd(fd_, path_);
}

}  // namespace kvirn::logging
