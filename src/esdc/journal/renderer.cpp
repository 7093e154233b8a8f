/*
 * Turns fiscal records into journal text by executing a parsed template over a view of the record.
 * The three public render methods wrap their input in a view and pass it to one shared function,
 * which builds the formatter, fetches the template, binds the message texts and executes. Parsed
 * templates live in a cache that one mutex guards together with the parse counter. Execution
 * happens after that lock is released, so threads wait for each other only while a template is
 * looked up.
 */
#include "esdc/journal/renderer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "esdc/journal/prepare.hpp"
#include "esdc/journal/views.hpp"
#include "lib/embed/embed.hpp"
#include "lib/fsx/fsx.hpp"

KVIRN_EMBEDDED(journal_template_invoice)
KVIRN_EMBEDDED(journal_template_agent_invoice)
KVIRN_EMBEDDED(journal_template_report)

namespace kvirn::esdc::journal {

namespace {

// A file's modification time; zero for a built-in template.
struct ModTime {
    int64_t sec = 0;
    int64_t nsec = 0;
    bool operator==(const ModTime&) const = default;
};

struct Cached {
    ModTime mod;
    tmpl::Template tmpl;
};

// The root value templates see.
struct Data {
    tmpl::Value Invoice;
    tmpl::Value Report;
    bool GTINEnabled = false;
};

// The quoted names are what templates write after the leading dot, so changing one breaks template
// files that use it.
const tmpl::ObjectType& dataType() {
    static const auto t = tmpl::TypeOf<Data>("journal.data")
                              .Get("Invoice", [](const Data& d) { return d.Invoice; })
                              .Get("Report", [](const Data& d) { return d.Report; })
                              .Get("GTINEnabled", [](const Data& d) { return d.GTINEnabled; });
    return t;
}


constexpr std::string_view kInvoice = "invoice.tmpl";
constexpr std::string_view kAgent = "agent-invoice.tmpl";
constexpr std::string_view kReport = "report.tmpl";

}  // namespace

Result<std::string_view> BuiltinTemplate(std::string_view name) {
    if (name == kInvoice) return Embedded_journal_template_invoice();
    if (name == kAgent) return Embedded_journal_template_agent_invoice();
    if (name == kReport) return Embedded_journal_template_report();
    return Fail(Errorf("open templates/{}: file does not exist", name));
}

struct Renderer::Impl {
    std::mutex mu;
    // File paths are keys exactly as passed in, so two spellings of one path get two entries.
    // Entries are replaced but not removed.
    std::map<std::string, Cached, std::less<>> cache;
    size_t parses = 0;

    // Must be called with mu held. The counter goes up before parsing, so failed attempts count
    // too.
    Result<tmpl::Template> parse(std::string name, std::string_view text) {
        ++parses;
        return tmpl::Template::Parse(std::move(name), prepare(text), ParseFuncs());
    }

    // Holds the lock through stat, read and parse, so threads asking for the same new template
    // parse it once and the rest find it cached.
    Result<tmpl::Template> lookup(const std::string& path, std::string_view builtin) {
        std::lock_guard lock(mu);
        if (path.empty()) {
            // The prefix keeps the built-in "invoice.tmpl" apart from a file with that relative
            // path.
            const std::string key = "builtin:" + std::string(builtin);
            if (auto it = cache.find(key); it != cache.end()) return it->second.tmpl;
            std::string_view text = TRY(BuiltinTemplate(builtin));
            auto t = TRY(parse(std::string(builtin), text));
            cache.insert_or_assign(key, Cached{{}, t});
            return t;
        }
        struct stat st{};
        // Runs even when the path is cached, so a deleted file is an error and its old template is
        // not used.
        if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
        const ModTime mod{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        if (auto it = cache.find(path); it != cache.end() && it->second.mod == mod) return it->second.tmpl;
        // The time was taken before this read. If the file changes in between, the new text is
        // stored under the old time and the next call reads it again.
        std::string text = TRY(fsx::ReadFile(path));
        auto t = parse(fsx::Base(path), text);
        // A failed parse stores nothing, so the next call tries again.
        if (!t) return Fail(Wrapf(t.error(), "template {}", path));
        cache.insert_or_assign(path, Cached{mod, *t});
        return *t;
    }

    // Data's Report, when set, must hold a ReportView whose texts are set through report.
    Result<std::string> render(const std::string& path, std::string_view builtin, const FormatSpec& spec,
                               const Messages& messages, Data data, ReportView* report) {
        Formatter f = TRY(NewFormatter(spec));
        // Copies share the immutable tree; each execution keeps its own state.
        tmpl::Template t = TRY(lookup(path, builtin));
        const Bound texts = messages.For(spec.Locale);
        if (report) {
            // The view keeps a pointer to a local, so it must not be used for rendering after this
            // function returns.
            report->SetTexts(&texts);
            data.Report = ValueOf(*report);
        }
        return t.Execute(tmpl::Value::ObjectRef(data, dataType()), f.funcs(texts));
    }
};

Renderer::Renderer() : impl_(std::make_unique<Impl>()) {}
Renderer::~Renderer() = default;

std::shared_ptr<Renderer> NewRenderer() { return std::make_shared<Renderer>(); }

size_t Renderer::Parses() const {
    std::lock_guard lock(impl_->mu);
    return impl_->parses;
}

Result<std::string> Renderer::RenderInvoice(const std::string& path, const FormatSpec& spec,
                                            const Messages& messages, const Invoice& invoice) {
    return impl_->render(path, kInvoice, spec, messages, Data{ValueOf(InvoiceView(invoice)), {}, false}, nullptr);
}

Result<std::string> Renderer::RenderAgent(const std::string& path, const FormatSpec& spec,
                                          const Messages& messages, const model::InvoiceRequestDTO& request,
                                          const JournalOptions* options, const model::InvoiceResponse& response,
                                          bool gtinEnabled) {
    return impl_->render(path, kAgent, spec, messages,
                         Data{ValueOf(AgentView(request, options, response)), {}, gtinEnabled}, nullptr);
}

Result<std::string> Renderer::RenderReport(const std::string& path, const FormatSpec& spec,
                                           const Messages& messages, const model::Report& report) {
    ReportView view(report);
    return impl_->render(path, kReport, spec, messages, Data{}, &view);
}

}  // namespace kvirn::esdc::journal
