// The audit cycle's records in the card's "audit" folder, named as the store takes them (it
// adds ".json"), and the package name of a file name.
#pragma once

#include <cstddef>
#include <string_view>

namespace kvirn::taxcore::audit {

// The range of package counters the running audit cycle covers.
inline constexpr std::string_view kStartAuditRecord = "start-audit";
// How long a proof of audit has been awaited.
inline constexpr std::string_view kProofWaitRecord = "proof-wait";
// The last End Audit.
inline constexpr std::string_view kEndAuditRecord = "end-audit";

// The name without a trailing ".json" in any case (the store's listings match it so).
constexpr std::string_view Stem(std::string_view name) {
    constexpr std::string_view ext = ".json";
    if (name.size() < ext.size()) return name;
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = name[name.size() - ext.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ext[i]) return name;
    }
    name.remove_suffix(ext.size());
    return name;
}

// Whether the name ends with ".json" in any case.
constexpr bool HasJSONExt(std::string_view name) { return Stem(name).size() != name.size(); }

}  // namespace kvirn::taxcore::audit
