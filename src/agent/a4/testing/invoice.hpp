// A normal sale of many items with its receipt text, as the POS service hands it over.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "decimal/decimal.hpp"
#include "lib/error/error.hpp"
#include "lib/text/text.hpp"
#include "model/records.hpp"

namespace kvirn::agent::a4::testing {

using model::Text;

inline const std::string kURL = "https://tap.sandbox.suf.purs.gov.rs/v/?vl=A0VOU0RDMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OQ==";

inline decimal::Decimal D(std::string_view s) { return MUST(decimal::Parse(s)); }

// A 40-column row: left text, right text.
inline std::string Row(const std::string& left, const std::string& right) {
    // Widths are counted in characters, not bytes: a Cyrillic letter takes two bytes in UTF-8, so
    // size() would pad the row too little. "Касир:" has 6 and "Радник 1" has 8, which leaves 26
    // spaces.
    const size_t l = kvirn::text::RuneCount(left), r = kvirn::text::RuneCount(right);
    // Comparing the sum with 40 before subtracting keeps the unsigned difference from wrapping.
    // Texts that fill or overrun the row still get one space between them, so such a row comes out
    // longer than 40.
    return left + std::string(l + r < 40 ? 40 - l - r : 1, ' ') + right;
}

// The two halves belong to one sale: what was asked for, and the answer with its journal text.
struct Sample {
    model::InvoiceRequestDTO req;
    model::InvoiceResponse resp;
};

// A normal sale of n items with its receipt text.
inline Sample Invoice120(int n = 120) {
    // Only the item list and its journal rows grow with n. The payment, the total and the tax item
    // are fixed numbers, so they must not be expected to follow from the items.
    Sample s;
    s.req.InvoiceType = Text::Of("Normal");
    s.req.TransactionType = Text::Of("Sale");
    // The request carries the cashier with spaces around the name, while the journal row below has
    // it without them.
    s.req.Cashier = Text::Of(" Радник 1 ");
    s.req.InvoiceNumber = Text::Of("POS-2025-0042");
    // One second before the time in the response and in the journal, so a mix-up of the two times
    // shows.
    s.req.DateAndTimeOfIssue = Text::Of("2025-03-05T10:20:30");
    std::vector<model::ItemDTO> items;
    // Lines are collected without their line ends, which are added once when the journal is
    // joined.
    std::vector<std::string> j = {
        "============ ФИСКАЛНИ РАЧУН ============",
        "               100000001",
        "           Продавница & Ко <1>",
        "              Продавница 1",
        "          Булевар ослобођења 1",
        "                Београд",
        Row("Касир:", "Радник 1"),
        Row("ЕСИР број:", "POS-2025-0042"),
        "!{{ПРОМЕТ ПРОДАЈА}}!",
        "Артикли",
        "========================================",
        Row("Назив   Цена", "Кол.   Укупно"),
    };
    // Quantities cycle through 2, 3 and 1 as i grows, so totals with and without a half both
    // occur.
    for (int i = 1; i <= n; ++i) {
        model::ItemDTO it;
        it.Name = Text::Of(fmt::format("Артикал {:03}", i));
        it.Quantity = Text::Of(fmt::format("{}", i % 3 + 1));
        it.UnitPrice = Text::Of(fmt::format("{}.50", 100 + i));
        // The price is (100 + i) and a half, so the total is worked out in whole numbers: each
        // pair of halves adds one, and an odd quantity leaves .50. For i = 1, 2 × 101.50 gives
        // 203.00; for i = 2, 3 × 102.50 gives 307.50.
        it.TotalAmount = Text::Of(fmt::format("{}.{}", (100 + i) * (i % 3 + 1) + (i % 3 + 1) / 2, (i % 3 + 1) % 2 ? "50" : "00"));
        it.Labels = std::vector<Text>{Text::Of("ђ")};
        items.push_back(it);
        j.push_back(Row(fmt::format("Артикал {:03} (Ђ)", i), fmt::format("{},50 {} {}", 100 + i, i % 3 + 1, it.TotalAmount.S)));
    }
    s.req.Items = items;
    s.req.Payment = std::vector<model::PaymentDTO>{{D("30000"), Text::Of("Cash")}};
    for (const char* l : {"----------------------------------------", "Укупан износ:                  30.000,00",
                          "Готовина:                      30.000,00", "========================================",
                          "ПФР време:          05.03.2025. 10:20:31", "ПФР број рачуна: ABCD1234-ABCD1234-42",
                          "Бројач рачуна:                  42/42ПП", "========================================",
                          "{{ qr-code }}", "======== КРАЈ ФИСКАЛНОГ РАЧУНА ========="})
        j.emplace_back(l);
    std::string journal;
    // Every line ends in CR LF, the last one too.
    for (const auto& l : j) journal += l + "\r\n";
    s.resp.Journal = journal;
    s.resp.VerificationURL = kURL;
    s.resp.BusinessName = "Продавница & Ко <1>";
    s.resp.TIN = "100000001";
    s.resp.InvoiceCounterExtension = "ПП";
    s.resp.TotalAmount = D("30000");
    s.resp.SdcDateTime = MUST(model::ParseInstant("2025-03-05T10:20:31+01:00"));
    // 5000 is the 20 percent tax contained in the total: 30000 × 20 / 120.
    s.resp.TaxItems = std::vector<model::InvoiceTaxItem>{{model::TaxCategoryType::TaxOnNet, "Ђ", D("5000"), D("20"), "ECAL", 0}};
    return s;
}

}  // namespace kvirn::agent::a4::testing
