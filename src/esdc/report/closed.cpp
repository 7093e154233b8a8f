/*
 * Keeps a folder of numbered report files, one per closing, beside one record of the invoice
 * copies a closing counted. Save lists the folder to find the next number, writes the record
 * through Record and only then the report, so it is the report file that makes the record count.
 * Pending reads the record back and ignores it until the report it names exists. Nothing is cached
 * or locked here, so callers must not run two Saves on one folder at once.
 */
#include "esdc/report/closed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "esdc/store/store.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"

namespace kvirn::esdc::report {

namespace {
constexpr std::string_view kCountedName = "counted.json";
}

const json::RecordTable& Counted::JsonTable() {
    using R = Counted;
    static const json::FieldDesc f[] = {
        json::Field<R, &R::Number>("number"),
        json::Embed<R, &R::Copies>(),
    };
    static const json::RecordTable t{"report.Counted", f};
    return t;
}

std::optional<std::string> ClosedDir(std::string_view dataDir, std::string_view uid) {
    if (!store::SafeName(uid)) return std::nullopt;
    return fsx::Join({dataDir, uid, "report", "closed"});
}

// "000042.json" gives 42, while "42.json" fails on length, as does "counted.json" (12 characters,
// not 11), so the record is not taken for a report.
std::optional<int64_t> ClosedNumber(std::string_view name) {
    constexpr std::string_view ext = ".json";
    if (name.size() != 6 + ext.size() || !name.ends_with(ext)) return std::nullopt;
    int64_t n = 0;
    for (char c : name.substr(0, 6)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n <= 0) return std::nullopt;
    return n;
}

std::string ClosedName(int64_t number) { return fmt::format("{:06d}.json", number); }

Result<std::vector<int64_t>> Closed::Numbers() const {
    auto entries = TRY(store::ListDir(dir_));
    std::vector<int64_t> out;
    for (const auto& e : entries)
        if (!e.IsDir)
            if (auto n = ClosedNumber(e.Name)) out.push_back(*n);
    // Save relies on this order: it takes the last element as the highest number.
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::vector<model::Report>> Closed::Load(model::LocalDate start, model::LocalDate end) const {
    std::vector<model::Report> out;
    for (int64_t n : TRY(Numbers())) {
        model::Report r;
        auto read = store::ReadJSON(fsx::Join({dir_, ClosedName(n)}), r);
        // One unreadable report fails the whole load, so a period is not summed with a report
        // missing.
        if (!read) return Fail(Wrapf(read.error(), "report {}", n));
        auto day = model::DateOf(r.DateTime);
        if (day >= start && day <= end) out.push_back(std::move(r));
    }
    return out;
}

Result<void> Closed::Save(model::Report& r, const Names& counted) const {
    TRY(fsx::MkdirAll(dir_, 0755));
    // The folder's own entry made durable with the report in it (whoever made the folder).
    const std::string up = fsx::Dir(dir_);
    if (int fd = ::open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    auto numbers = TRY(Numbers());
    // With reports 3 and 7 the next is 8; gaps are not filled.
    int64_t number = numbers.empty() ? 1 : numbers.back() + 1;
    // A record left by a closing that failed to store its report names this number too.
    TRY(Record(number, counted));
    r.Number = number;
    auto written = store::WriteJSON(fsx::Join({dir_, ClosedName(number)}), r);
    if (!written) {
        // The caller's report must not carry a number that was not stored.
        r.Number.reset();
        return written;
    }
    logging::Debug("Report stored", {{"reportNumber", number}});
    return {};
}

Names Closed::Pending() const {
    if (!fsx::Exists(countedPath())) return {};
    Counted c;
    Names out;
    if (auto r = store::ReadJSON(countedPath(), c); !r || !Names::Load(c.Copies, out)) {
        logging::Error("Couldn't read the counted invoice copies",
                       {{"err", r ? Errorf("report: counted copies out of order in {}", countedPath()) : r.error()}});
        return {};
    }
    // A record for 8 without "000008.json" comes from a closing that stored no report, so its
    // copies still have to be counted.
    if (!fsx::Exists(fsx::Join({dir_, ClosedName(c.Number)}))) return {};
    return out;
}

Result<void> Closed::Record(int64_t number, const Names& left) const {
    if (left.Empty()) {
        TRY(store::RemoveFile(countedPath()));
        return {};
    }
    return store::WriteJSON(countedPath(), Counted{number, left.Store()});
}

std::string Closed::countedPath() const { return fsx::Join({dir_, kCountedName}); }

}  // namespace kvirn::esdc::report
