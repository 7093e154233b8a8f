// Turns an invoice, a POS receipt or a report into journal text by executing a template:
// a built-in one or a file named in the settings, parsed once and cached by path and
// modification time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "esdc/journal/formatter.hpp"
#include "esdc/journal/invoice.hpp"
#include "esdc/journal/messages.hpp"
#include "model/records.hpp"
#include "model/report.hpp"

namespace kvirn::esdc::journal {

struct JournalOptions;  // the "journalOptions" of a POS request (views.hpp)

// The bytes of the built-in template of that name ("invoice.tmpl", "agent-invoice.tmpl",
// "report.tmpl"), or an error when there is none.
Result<std::string_view> BuiltinTemplate(std::string_view name);

// One per application; safe to use from many threads at once.
class Renderer {
public:
    Renderer();
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // path empty: the built-in "invoice.tmpl".
    Result<std::string> RenderInvoice(const std::string& path, const FormatSpec& spec,
                                      const Messages& messages, const Invoice& invoice);
    // options may be null; path empty: the built-in "agent-invoice.tmpl".
    Result<std::string> RenderAgent(const std::string& path, const FormatSpec& spec,
                                    const Messages& messages,
                                    const model::InvoiceRequestDTO& request,
                                    const JournalOptions* options,
                                    const model::InvoiceResponse& response, bool gtinEnabled);
    // Reports always use the built-in "report.tmpl" when path is empty.
    Result<std::string> RenderReport(const std::string& path, const FormatSpec& spec,
                                     const Messages& messages, const model::Report& report);

    // How many templates were parsed so far.
    size_t Parses() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A renderer with an empty cache.
std::shared_ptr<Renderer> NewRenderer();

}  // namespace kvirn::esdc::journal
