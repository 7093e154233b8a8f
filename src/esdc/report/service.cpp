#include "esdc/report/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>

#include "esdc/journal/spec.hpp"
#include "esdc/report/closed.hpp"
#include "esdc/report/sums.hpp"
#include "esdc/report/totals.hpp"
#include "esdc/tax/tax.hpp"
#include "lib/error/deps.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::esdc::report {

namespace {

constexpr std::string_view kDailyFailed = "Failed to generate report";
constexpr std::string_view kPeriodicFailed = "Failed to create periodic report";
constexpr int kReads = 3;  // of copies that change while they are read

// A fiscal error with the message and the cause's code ("1999" when it has none).
Error wrap(std::string_view msg, const Error& cause) {
    std::string code = sdcerr::Code(cause);
    return sdcerr::Wrap(code.empty() ? sdcerr::code::Unexpected : code, std::string(msg), cause);
}

// Today by the computer's own clock and time zone.
model::LocalDate HostToday() {
    time_t t = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    return model::LocalDate::Of(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Flushes the file system that holds path; a failure leaves the closing as it was.
void SyncFileSystem(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (::syncfs(fd) != 0) logging::Warn("Sync failed", {{"path", path}, {"err", SysError("syncfs", path, errno)}});
    ::close(fd);
}

// Flushes the file's data (none when there is no file).
void SyncFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::fdatasync(fd) != 0) logging::Warn("Sync failed", {{"path", path}, {"err", SysError("sync", path, errno)}});
    ::close(fd);
}

constexpr std::string_view kKeptName = "sums.json";  // beside the closed reports

// Removes the named files of the folder until a stop, none while busy; gives those not
// removed. A removal can wait on the disk (the file's blocks freed, on some mounts each a
// round trip to the device), so a long list is removed by several threads at once, each
// taking the next name.
Names RemoveAll(const std::string& dir, const Names& names, std::stop_token stop, const std::function<bool()>& busy) {
    constexpr size_t kPerThread = 64, kThreads = 4;
    constexpr auto kPause = std::chrono::milliseconds(2);
    const std::vector<std::string> list = names.List();
    const size_t threads = std::min(kThreads, (list.size() + kPerThread - 1) / kPerThread);
    std::vector<char> failed(list.size(), 1);  // until removed (or found gone)
    std::atomic<size_t> next{0};
    auto work = [&]() noexcept {
        try {
            for (size_t i; !stop.stop_requested() && (i = next.fetch_add(1, std::memory_order_relaxed)) < list.size();) {
                while (busy && busy() && !stop.stop_requested()) std::this_thread::sleep_for(kPause);
                if (stop.stop_requested()) break;  // the name taken stays failed
                failed[i] = !store::RemoveFile(fsx::Join({dir, list[i]}));
            }
        } catch (...) {
            // the name it held stays failed; the others go on
        }
    };
    {
        std::vector<std::jthread> helpers;
        try {
            for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        } catch (...) {
            // fewer threads: the rest is removed by those there are
        }
        work();
    }
    Names left;
    for (size_t i = 0; i < list.size(); ++i)
        if (failed[i]) left.Insert(list[i]);
    return left;
}

// What the running sums need of a copy, read without the rest (journal, QR code, ...).
struct SumsRequest : model::InvoiceRequestDTO {
    static const json::RecordTable& JsonTable() {
        using R = SumsRequest;
        using D = model::InvoiceRequestDTO;
        static const json::FieldDesc f[] = {
            json::Field<R, &D::InvoiceType>("invoiceType"),
            json::Field<R, &D::TransactionType>("transactionType"),
            json::Field<R, &D::Items, json::FirstOf<model::ItemDTO, model::kItemsRead>::Optional>("items"),
            json::Field<R, &D::Payment, json::FirstOf<model::PaymentDTO, model::kItemsRead>::Optional>("payment"),
        };
        static const json::RecordTable t{"report.SumsRequest", f};
        return t;
    }
};
struct SumsResponse : model::InvoiceResponse {
    static const json::RecordTable& JsonTable() {
        using R = SumsResponse;
        using D = model::InvoiceResponse;
        static const json::FieldDesc f[] = {
            json::Field<R, &D::TotalAmount>("totalAmount"),
            json::Field<R, &D::TaxItems>("taxItems"),
        };
        static const json::RecordTable t{"report.SumsResponse", f};
        return t;
    }
};
struct SumsCopy {
    std::optional<SumsRequest> Request;
    std::optional<SumsResponse> Response;
    static const json::RecordTable& JsonTable() {
        using R = SumsCopy;
        static const json::FieldDesc f[] = {
            json::Field<R, &R::Request>("request"),
            json::Field<R, &R::Response>("response"),
        };
        static const json::RecordTable t{"report.SumsCopy", f};
        return t;
    }
};

// The copy at path, whole or only what the sums need.
Result<void> ReadCopy(const std::string& path, bool slim, model::InvoiceComplete& out) {
    if (!slim) return store::ReadJSON(path, out);
    SumsCopy c;
    TRY(store::ReadJSON(path, c));
    if (c.Request) out.Request = std::move(static_cast<model::InvoiceRequestDTO&>(*c.Request));
    if (c.Response) out.Response = std::move(static_cast<model::InvoiceResponse&>(*c.Response));
    return {};
}

}  // namespace

Result<std::unique_ptr<Service>> Service::New(Deps d) {
    TRY(RequireDeps("report", {{"Settings", d.Settings != nullptr},
                               {"Config", d.Config != nullptr},
                               {"Store", d.Store != nullptr},
                               {"Card", d.Card != nullptr},
                               {"Now", bool(d.Now)},
                               {"Messages", d.Messages != nullptr},
                               {"Renderer", d.Renderer != nullptr}}));
    return std::make_unique<Service>(std::move(d));
}

Service::Service(Deps d)
    : settings_(std::move(d.Settings)),
      config_(std::move(d.Config)),
      store_(std::move(d.Store)),
      card_(std::move(d.Card)),
      now_(std::move(d.Now)),
      messages_(std::move(d.Messages)),
      renderer_(std::move(d.Renderer)),
      uncopied_(std::move(d.Uncopied)),
      marks_(std::move(d.Marks)),
      busy_(std::move(d.Busy)),
      totals_(d.Watcher ? std::move(d.Watcher) : watch::Watcher::New(), store_->DataDir()) {}

Service::~Service() {
    {
        std::lock_guard start(warmMu_);
        warm_.request_stop();
        if (warm_.joinable()) warm_.join();
    }
    stopRemoval();
    try {
        keep();
    } catch (...) {
        // not kept: read again at the next start
    }
}

bool Service::Activated() { return settings_->Get()->Reports.Enabled; }

Result<void> Service::Activate() {
    if (Activated()) return {};
    return settings_->Update([](config::Config& c) { c.Reports.Enabled = true; });
}

Result<bool> Service::SaveInvoice(const model::InvoiceRequestDTO& request, const model::InvoiceResponse& response,
                                  const std::function<void()>& done) {
    std::string name = model::V(response.InvoiceNumber);
    if (name.empty()) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        name = std::to_string(ns.count());
    }
    const std::string uid = model::V(response.RequestedBy);
    // No closing removes a copy between its save and done.
    std::lock_guard hold(copies_);
    auto failed = [](const Error& e) {
        logging::Error("Failed to save complete invoice", {{"err", e}});
        return Fail(wrap("Failed to save complete invoice", e));
    };
    auto root = store_->Root();
    const bool current = uid.empty() || (root && fsx::Base(*root) == uid);
    auto in = current ? Result<std::shared_ptr<store::Store>>(store_) : store::Store::Of(store_->DataDir(), uid);
    if (!in) return failed(in.error());
    auto path = (*in)->Path(store::ReportDir, name);
    if (!path) return failed(path.error());
    if (struct stat st {}; ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        done();
        return false;
    }
    model::InvoiceComplete copy{request.Normalized(), response};
    // Another card's copy is counted when that card is in again and its copies are read.
    auto saved = current ? totals_.Save(store::fileName(name), copy, [&] { return store::WriteJSON(*path, copy); })
                         : store::WriteJSON(*path, copy);
    if (!saved) return failed(saved.error());
    done();
    if (current && totals_.Stale()) warm();
    logging::Debug("Invoce saved in report storage", {{"invoice", name}});
    return true;
}

// An unreadable copy is moved to "report/bad", so it does not block every later report.
Result<Names> Service::eachCopy(const Names& skip, bool slim, std::stop_token stop,
                                const std::function<void(const model::InvoiceComplete&)>& add) {
    Names out;
    for (const auto& f : TRY(store_->JSONFiles(store::ReportDir))) {
        if (stop.stop_requested()) return Fail(Errorf("report: stopped while the invoice copies were read"));
        if (skip.Contains(f.Name)) continue;
        model::InvoiceComplete copy;
        auto read = ReadCopy(f.Path, slim, copy);
        if (read) {
            add(copy);
            out.Insert(f.Name);
            continue;
        }
        if (IsNotExist(read.error())) continue;
        auto bad = fsx::Join({TRY(store_->DirPath(store::ReportDir)), "bad"});
        TRY(fsx::MkdirAll(bad, 0755));
        auto to = fsx::Join({bad, f.Name});
        if (::rename(f.Path.c_str(), to.c_str()) != 0)
            return Fail(Error::Join({read.error(), SysError("rename", f.Path + " " + to, errno)}));
        logging::Error("Unreadable invoice copy moved aside", {{"file", to}, {"err", read.error()}});
    }
    return out;
}

Result<std::optional<Names>> Service::readCopies(const std::string& dir, const Names& skipped, Tally* tally,
                                                 bool keep, std::stop_token stop) {
    Running read;
    totals_.BeginRead(dir);
    auto copies = eachCopy(skipped, !tally, stop, [&](const model::InvoiceComplete& c) {
        if (tally) tally->Add(c);
        if (keep) read.Add(c);
    });
    if (!copies) {
        totals_.Invalidate();
        return Fail(copies.error());
    }
    const bool current = keep ? totals_.EndRead(std::move(read), *copies) : !totals_.Raced();
    if (!current) return std::optional<Names>();
    return std::optional(std::move(*copies));
}

bool Service::restore(const std::string& root) {
    const std::string path = fsx::Join({root, "report", "closed", std::string(kKeptName)});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    Kept kept;
    if (auto r = store::ReadJSON(path, kept); !r) {
        logging::Warn("Couldn't read the kept report sums", {{"err", r.error()}});
        return false;
    }
    const int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const bool taken = totals_.Restore(fsx::Join({root, store::ReportDir->Path()}), kept, written);
    logging::Debug("Kept report sums", {{"taken", taken}});
    return taken;
}

void Service::keep() {
    auto root = store_->Root();
    if (!root) return;
    const std::string closed = fsx::Join({*root, "report", "closed"});
    // The folder made before the mark is taken: making it changes the copies' folder.
    if (!fsx::MkdirAll(closed, 0755)) return;
    auto kept = totals_.Keep(fsx::Join({*root, store::ReportDir->Path()}));
    if (!kept) return;
    if (auto w = store::WriteJSON(fsx::Join({closed, std::string(kKeptName)}), *kept); !w)
        logging::Warn("Couldn't keep the report sums", {{"err", w.error()}});
}

// The totals read in the background, so the first report need not read every copy; a stop
// ends the reading.
void Service::warm() {
    std::lock_guard start(warmMu_);
    if (warming_.exchange(true)) return;
    warm_ = std::jthread([this](std::stop_token stop) {
        {
            std::lock_guard lock(mu_);
            auto root = store_->Root();
            if (root && totals_.Stale() && !stop.stop_requested() && !restore(*root)) {
                Closed current(fsx::Join({*root, "report", "closed"}));
                auto read = readCopies(fsx::Join({*root, store::ReportDir->Path()}), current.Pending(), nullptr, true,
                                       stop);
                if (!read && !stop.stop_requested())
                    logging::Warn("Couldn't sum the invoice copies", {{"err", read.error()}});
            }
        }
        warming_ = false;
    });
}

void Service::Warm() { warm(); }

void Service::Settled() {
    std::lock_guard hold(removalMu_);
    if (removal_.joinable()) removal_.join();
}

void Service::stopRemoval() {
    std::lock_guard hold(removalMu_);
    removal_.request_stop();
    if (removal_.joinable()) removal_.join();
}

Result<std::optional<model::TaxGroup>> Service::activeTaxGroup() {
    auto groups = TRY(config_->TaxGroups());
    return tax::CurrentTaxGroup(*groups, now_());
}

void Service::fill(model::Report& r, const model::Subject& s) {
    r.DateTime = now_().Local();
    r.UID = s.SerialNumber;
    r.TIN = s.TIN;
    r.BusinessName = s.BusinessName;
    r.LocationName = s.LocationName;
    r.Address = s.Address;
    r.District = s.District;
}

Result<std::string> Service::Journal(const model::Report& report, int rowLength, const journal::Locale& locale) {
    journal::FormatSpec spec = journal::SpecOf(settings_->Get()->Journal, locale);
    spec.RowLength = rowLength;
    return renderer_->RenderReport("", spec, *messages_, report);
}

void Service::setJournal(model::Report& r, int rowLength, const journal::Locale& locale) {
    auto j = Journal(r, rowLength, locale);
    if (!j) {
        logging::Error("Couldn't set report journal", {{"err", j.error()}});
        return;
    }
    r.Journal = std::move(*j);
}

Result<model::Report> Service::Daily(bool closeDay, int rowLength, const journal::Locale& locale) {
    if (closeDay && uncopied_) uncopied_();
    std::lock_guard lock(mu_);
    if (auto r = card_->CheckCardPresence(); !r) return Fail(wrap(kDailyFailed, r.error()));
    // A closing after a closing: what the first has not removed yet it counts as left.
    if (closeDay) stopRemoval();

    // Copies that an earlier closing counted but could not remove (or is still removing).
    auto root = store_->Root();
    if (!root) return Fail(wrap(kDailyFailed, root.error()));
    Closed current(fsx::Join({*root, "report", "closed"}));
    const Names skipped = current.Pending();

    // The sums of the copies: the running totals when they give them exactly, otherwise the
    // copies read again (summed while they are read, so the tax group they are seeded with
    // is asked for first; the failures still come in the order copies, group, subject, sums).
    auto group = activeTaxGroup();
    const std::string copiesDir = fsx::Join({*root, store::ReportDir->Path()});
    std::optional<Running> running;
    Names counted;
    if (group) {
        if (closeDay) {
            if (auto taken = totals_.Take(copiesDir, *group, skipped)) {
                running = std::move(taken->first);
                counted = std::move(taken->second);
            }
        } else {
            running = totals_.Sums(copiesDir, *group, skipped);
        }
    }
    std::optional<Tally> tally;
    // Read again while the copies change as they are read; a closing counts only a reading
    // that held still.
    for (int reads = 1; !running; ++reads) {
        tally.reset();
        if (group) tally.emplace(*group);
        auto copies = readCopies(copiesDir, skipped, tally ? &*tally : nullptr, !closeDay);
        if (!copies) return Fail(wrap(kDailyFailed, copies.error()));
        if (*copies) {
            counted = std::move(**copies);
            break;
        }
        if (reads < kReads) continue;
        if (!closeDay) break;
        totals_.Invalidate();
        return Fail(wrap(kDailyFailed, Errorf("report: the invoice copies kept changing while they were read")));
    }
    // A closing that stops before its copies are removed leaves the totals to be read again.
    auto failed = [&](Error e) {
        if (closeDay) totals_.Invalidate();
        return Fail(std::move(e));
    };
    if (!group) return failed(wrap("Failed to get active tax rates", group.error()));
    auto subject = card_->Subject();
    if (!subject) return failed(wrap(kDailyFailed, subject.error()));
    auto summaries = tally ? std::move(*tally).Finish() : Result<std::vector<std::optional<model::TransactionTypeSummary>>>(running->Summaries(*group));
    if (!summaries) return failed(wrap(kDailyFailed, summaries.error()));

    model::Report report;
    report.Title = messages_->Get(locale, closeDay ? "daily-report" : "overview-report", "");
    fill(report, *subject);
    Build(report, std::move(*summaries), *group);

    if (closeDay) {
        // The day's copies are most of it: the few skipped are merged into them.
        Names all = counted;
        all.Merge(skipped);
        if (tally) totals_.Closed(counted);
        auto saved = close(subject->UID(), report, std::move(all));
        if (!saved) return failed(wrap("Failed to store the report", saved.error()));
    }

    setJournal(report, rowLength, locale);
    logging::Debug("Daily report generated successfully", {{"closeDay", closeDay}});
    return report;
}

// Stores the report as the next closed report of the UID, durably, then removes the copies
// it counted in the background (only those: a copy saved meanwhile belongs to the next
// report). Until they are gone the record of them makes every report skip them, and what
// cannot be removed stays recorded, so the next closing skips it.
Result<void> Service::close(const std::string& uid, model::Report& r, Names counted) {
    auto dir = ClosedDir(store_->DataDir(), uid);
    if (!dir) return Fail(Errorf("report: no report folder for UID {}", uid));
    Closed closed(*dir);
    // Every copy counted has had its invoice marked stored whole (in memory) by now.
    { std::lock_guard hold(copies_); }
    TRY(closed.Save(r, counted));

    auto reportDir = TRY(store_->DirPath(store::ReportDir));
    std::lock_guard start(removalMu_);
    if (removal_.joinable()) removal_.join();
    removal_ = std::jthread([this, reportDir, closedDir = *dir, number = *r.Number,
                             counted = std::move(counted)](std::stop_token stop) mutable {
        remove(stop, reportDir, closedDir, number, std::move(counted));
    });
    return {};
}

void Service::remove(std::stop_token stop, const std::string& dir, const std::string& closedDir, int64_t number,
                     Names counted) {
    // What marked the invoices of these copies stored whole reaches the disk before they go,
    // so that none is taken for a copy never made.
    if (marks_.empty()) SyncFileSystem(store_->DataDir());
    else SyncFile(marks_);
    const Names left = RemoveAll(dir, counted, stop, busy_);
    if (auto rec = Closed(closedDir).Record(number, left); !rec)
        logging::Error("Couldn't record the invoice copies left after closing", {{"err", rec.error()}});
    if (left.Empty()) logging::Debug("Closed invoice copies removed", {{"reportNumber", number}});
    if (!stop.stop_requested()) keep();  // a stop keeps them itself
}

Result<model::Report> Service::Periodic(const std::string& uid, std::optional<model::LocalDate> start,
                                        std::optional<model::LocalDate> end, int rowLength,
                                        const journal::Locale& locale) {
    std::lock_guard lock(mu_);
    model::Subject subject;
    if (!uid.empty()) {
        bool found = store::SafeName(uid) &&
                     store::ReadJSON(fsx::Join({store_->DataDir(), uid, "subject.json"}), subject).has_value();
        if (!found) {
            logging::Warn("Subject record not found for UID", {{"uid", uid}});
            subject = model::Subject{};
            subject.SerialNumber = uid;
        }
    } else {
        if (auto r = card_->CheckCardPresence(); !r) return Fail(wrap(kPeriodicFailed, r.error()));
        auto s = card_->Subject();
        if (!s) return Fail(wrap(kPeriodicFailed, s.error()));
        subject = std::move(*s);
    }

    auto from = start.value_or(model::LocalDate::Of(1970, 1, 1));
    auto to = end.value_or(HostToday());
    std::vector<model::Report> loaded;
    if (auto dir = ClosedDir(store_->DataDir(), subject.UID())) {
        auto l = Closed(*dir).Load(from, to);
        if (!l) return Fail(wrap(kPeriodicFailed, l.error()));
        loaded = std::move(*l);
    }
    auto group = activeTaxGroup();
    if (!group) return Fail(wrap(kPeriodicFailed, group.error()));

    std::vector<std::optional<model::TransactionTypeSummary>> summaries;
    for (auto pair : reportedTypes) {
        std::optional<model::TransactionTypeSummary> sum;
        for (const auto& r : loaded) {
            if (!r.PerTransactionType) continue;
            for (const auto& e : *r.PerTransactionType) {
                if (e.InvoiceType != pair.first || e.TransactionType != pair.second) continue;
                if (!sum) {
                    sum.emplace();
                    sum->InvoiceType = pair.first;
                    sum->TransactionType = pair.second;
                    Seed(*sum, *group);
                }
                sum->Merge(e);
            }
        }
        summaries.push_back(std::move(sum));
    }

    model::Report report;
    report.Title = messages_->Get(locale, "periodic-report", "");
    report.StartDate = from;
    report.EndDate = to;
    fill(report, subject);
    Build(report, std::move(summaries), *group);
    setJournal(report, rowLength, locale);
    return report;
}

std::vector<std::string> Service::UIDs() {
    std::vector<std::string> out;
    for (auto& uid : store_->UIDDirs()) {
        auto dir = ClosedDir(store_->DataDir(), uid);
        if (!dir) continue;
        auto numbers = Closed(*dir).Numbers();
        if (numbers && !numbers->empty()) out.push_back(std::move(uid));
    }
    return out;
}

}  // namespace kvirn::esdc::report
