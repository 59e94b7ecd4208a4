// What the host keeps of the desk's answers, on arbitrary datagrams: the "/xinfo" description
// (`DeskInfo::from_xinfo`) and the layout tables (`DeskTables::apply`). The input is a series of
// datagrams, each after a length byte.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "host/model.hpp"
#include "osc/osc.hpp"
#include "x32/types.hpp"

namespace {

// A kept text is the sent text or a start of it (a cut keeps the front).
bool kept_from(const std::string& kept, const std::string* sent) {
    if (!sent) return kept.empty();
    return sent->compare(0, kept.size(), kept) == 0;
}

void check_xinfo(const osc::OscMessage& m) {
    const auto info = x32::DeskInfo::from_xinfo(m.args, "10.0.0.9");
    auto text = [&](std::size_t i) { return i < m.args.size() ? m.args[i].as_string() : nullptr; };
    const std::string* ip = text(0);
    if (ip && !ip->empty() ? !kept_from(info.ip, ip) : info.ip != "10.0.0.9") std::abort();
    if (!kept_from(info.name, text(1)) || !kept_from(info.model, text(2)) || !kept_from(info.version, text(3)))
        std::abort();
}

void check_apply(host::DeskTables& tables, const osc::OscMessage& m) {
    const host::DeskTables before = tables;
    const bool changed = tables.apply(m);
    if (changed == (tables == before)) std::abort();  // true exactly when a stored value changed
    host::DeskTables again = tables;
    if (again.apply(m) || again != tables) std::abort();  // the same message twice changes nothing more
    const auto inv = tables.inventory();
    if (inv.strips.size() != x32::STRIP_COUNT || inv.buses.size() != x32::BUS_COUNT) std::abort();
    for (std::size_t i = 0; i < inv.buses.size(); ++i)
        if (inv.buses[i].id != i + 1 || inv.buses[i].name.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> rest(data, size);
    host::DeskTables tables;
    while (!rest.empty()) {
        const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
        auto m = osc::decode(rest.subspan(1, n));
        rest = rest.subspan(1 + n);
        if (!m) continue;
        check_xinfo(*m);
        check_apply(tables, *m);
    }
    return 0;
}
