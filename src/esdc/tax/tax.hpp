// The tax group in force for an invoice, and its tax items: one per label used, with the
// tax summed over the invoice's items and rounded to four places at fixed points.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "model/fiscal_time.hpp"
#include "model/records.hpp"

namespace kvirn::esdc::tax {

// An item's tax label that the chosen group does not define: the item's position in the
// request and the label's position among the item's labels, both from zero.
struct LabelError {
    std::string Label;
    int Item = 0;
    int Index = 0;

    // "tax label not defined: " and the label.
    std::string Text() const;
    kvirn::Error ToError() const;
};

// The group whose validFrom, as a wall clock in the fiscal zone, lies strictly before now;
// the latest such, the larger groupId among equals. None when no group is in force yet.
std::optional<model::TaxGroup> CurrentTaxGroup(std::span<const model::TaxGroup> groups, const model::Instant& now);

// With a referent document (a non-empty number and a date-time) the group in force just
// before the referent date-time, compared as wall clocks; otherwise the current group.
// The failures are fiscal errors without a code.
Result<model::TaxGroup> TaxGroupFor(std::span<const model::TaxGroup> groups,
                                    const std::optional<std::string>& referentNumber,
                                    const std::optional<model::LocalDateTime>& referentDT, const model::Instant& now);

// The tax items of the invoice in the order their labels were first used. An undefined
// label fails with an error carrying a LabelError.
Result<std::vector<model::InvoiceTaxItem>> CalculateTaxes(std::span<const model::InvoiceItem> items,
                                                          const model::TaxGroup& group);

}  // namespace kvirn::esdc::tax
