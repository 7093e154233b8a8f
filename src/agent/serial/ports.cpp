/*
 * Lists the machine's serial ports from sysfs in natural order, so that ttyS2 comes before ttyS10.
 * Ports hands the real sysfs folder to PortsIn, which filters the entries and sorts them before
 * returning.
 */
#include <algorithm>
#include <cctype>
#include <system_error>
#include <tuple>

#include "agent/serial/serial.hpp"

namespace kvirn::agent::serial {
namespace {

// The name without its trailing digits, and their value (0 when there are none).
std::pair<std::string_view, uint64_t> StemNumber(std::string_view name) {
    size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    uint64_t n = 0;
    // Reading stops once n reaches 2^60: any smaller n times ten plus a digit still fits in 64
    // bits, so a long run of digits cannot overflow.
    for (size_t k = i; k < name.size() && n < (uint64_t{1} << 60); ++k) n = n * 10 + (name[k] - '0');
    return {name.substr(0, i), n};
}

}  // namespace

void SortPorts(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const auto [sa, na] = StemNumber(a);
        const auto [sb, nb] = StemNumber(b);
        return std::tie(sa, na, a) < std::tie(sb, nb, b);
    });
}

std::vector<std::string> PortsIn(const std::filesystem::path& sysClassTty) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that cannot be read gives an empty list, not an exception.
    for (fs::directory_iterator it(sysClassTty, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        if (fs::exists(it->path() / "device", ec)) out.push_back("/dev/" + name);
    }
    SortPorts(out);
    return out;
}

std::vector<std::string> Ports() { return PortsIn("/sys/class/tty"); }

}  // namespace kvirn::agent::serial
