// What the POS service needs of the print service, and the adapter that presents the print
// service (or anything with its operations) through it.
#pragma once

#include <memory>
#include <string>

#include "agent/pos/request.hpp"
#include "lib/error/error.hpp"
#include "model/records.hpp"
#include "model/report.hpp"

namespace kvirn::agent {

class Printer {
public:
    virtual ~Printer() = default;
    // Kicks the cash drawer of the configured printer.
    virtual Result<void> OpenDrawer() = 0;
    // Queues the receipt; the response's journal (may be absent) is the text to print. The
    // request may be null. Returns without waiting for the paper.
    virtual Result<void> PrintInvoice(const InvoiceRequest* request, const model::InvoiceResponse& response) = 0;
    virtual Result<void> PrintReport(const model::Report& report) = 0;
    // Prints ready-laid-out journal lines.
    virtual Result<void> PrintText(const std::string& text) = 0;
    // The receipt image of the invoice as PNG bytes; font size and extra line spacing in pixels.
    virtual Result<std::string> ReceiptPNG(const InvoiceRequest& request, const model::InvoiceResponse& response,
                                           int fontSize, int lineSpacing) = 0;
};

// The print service takes the request as its two parts (the invoice and its journal
// options, each possibly absent) and gives the image as bytes.
template <class S>
class PrinterOf final : public Printer {
public:
    explicit PrinterOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<void> OpenDrawer() override { return s_->OpenDrawer(); }
    Result<void> PrintInvoice(const InvoiceRequest* request, const model::InvoiceResponse& response) override {
        return s_->PrintInvoice({request, options(request)}, response);
    }
    Result<void> PrintReport(const model::Report& report) override { return s_->PrintReport(report); }
    Result<void> PrintText(const std::string& text) override { return s_->PrintText(text); }
    Result<std::string> ReceiptPNG(const InvoiceRequest& request, const model::InvoiceResponse& response,
                                   int fontSize, int lineSpacing) override {
        auto png = TRY(s_->ReceiptPNG({&request, options(&request)}, response, fontSize, lineSpacing));
        return std::string(png.begin(), png.end());
    }

private:
    static const esdc::journal::JournalOptions* options(const InvoiceRequest* r) {
        return r && r->JournalOptions ? &*r->JournalOptions : nullptr;
    }

    std::shared_ptr<S> s_;
};

}  // namespace kvirn::agent
