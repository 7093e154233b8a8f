// A set of invoice copy names held in little room however many there are: the names of one
// card's invoices ("PREFIX-<counter>.json", counters without leading zeros) as runs of
// counters, any other name as it is.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.hpp"

namespace kvirn::esdc::report {

class Names {
public:
    // False when the name is there already.
    bool Insert(std::string_view name);
    bool Contains(std::string_view name) const;
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    // Whether a name is in both.
    bool Overlaps(const Names& other) const;
    void Merge(const Names& other);
    void Clear() { *this = Names{}; }
    // Each name, those with counters in counter order.
    template <class F>
    void Each(F f) const {
        for (const auto& [from, to] : runs_)
            for (int64_t c = from; c <= to; ++c) f(prefix_ + std::to_string(c) + ".json");
        for (const auto& n : others_) f(n);
    }
    std::vector<std::string> List() const;
    bool operator==(const Names&) const = default;

    // The stored form: the prefix, the runs as first and last counter, the other names.
    struct Stored {
        std::string Prefix;
        std::vector<int64_t> Runs;
        std::vector<std::string> Others;

        static const json::RecordTable& JsonTable();
    };
    Stored Store() const;
    // Fails (false) on runs that do not pair up or overlap; out is then empty.
    static bool Load(const Stored& s, Names& out);

private:
    std::string prefix_;
    std::map<int64_t, int64_t> runs_;  // first counter to last, apart from each other
    std::set<std::string, std::less<>> others_;
    size_t size_ = 0;
};

}  // namespace kvirn::esdc::report
