// A printer that records every call and answers as told.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/pos/printer.hpp"

namespace kvirn::agent::testing {

// Records print calls as lines of text in call order and returns the answers a test has set.
// PrintInvoice and ReceiptPNG take the mutex themselves, while the other print calls go through
// note, which takes it for them; the mutex is not recursive, so note must not be called with it
// held. Calls hands out a copy made under the same lock, so a test can look while a server thread
// is still printing.
struct FakePrinter final : Printer {
    mutable std::mutex mu;
    std::vector<std::string> calls;  // "invoice <number> <journal>", "report", "text <text>", "drawer", "png 20 0"
    std::vector<InvoiceRequest> requests;
    Result<void> answer;  // what every print call returns
    Result<std::string> png = std::string("\x89PNG\r\n\x1a\n", 8);

    Result<void> OpenDrawer() override { return note("drawer"); }
    Result<void> PrintInvoice(const InvoiceRequest* request, const model::InvoiceResponse& response) override {
        std::lock_guard l(mu);
        // A call without a request is still recorded in calls, so the two vectors can differ in
        // length.
        if (request) requests.push_back(*request);
        calls.push_back("invoice " + response.InvoiceNumber.value_or("") + " " + response.Journal.value_or("<none>"));
        return answer;
    }
    Result<void> PrintReport(const model::Report& report) override {
        return note("report " + report.Journal.value_or("<none>"));
    }
    Result<void> PrintText(const std::string& text) override { return note("text " + text); }
    Result<std::string> ReceiptPNG(const InvoiceRequest&, const model::InvoiceResponse& response, int fontSize,
                                   int lineSpacing) override {
        std::lock_guard l(mu);
        calls.push_back("png " + std::to_string(fontSize) + " " + std::to_string(lineSpacing) + " " +
                        response.Journal.value_or("<none>"));
        return png;
    }
    std::vector<std::string> Calls() const {
        std::lock_guard l(mu);
        return calls;
    }

private:
    Result<void> note(std::string call) {
        std::lock_guard l(mu);
        calls.push_back(std::move(call));
        return answer;
    }
};

}  // namespace kvirn::agent::testing
