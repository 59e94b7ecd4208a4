// Binary frames: changes, bus snapshots and meter levels.
#include "protocol/protocol.hpp"

#include <algorithm>
#include <array>

namespace protocol {

namespace {
void push_u16(Bytes& out, std::uint16_t v) {
    // The high byte is written first (big-endian).
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
}  // namespace

Bytes encode_changes(std::uint8_t bus, std::span<const BusChange> changes) {
    Bytes out;
    // Neither the controls nor the number of entries is checked here; the frame is written as
    // given.
    out.reserve(2 + 4 * changes.size());
    out.push_back(static_cast<std::uint8_t>(FrameType::Changes));
    out.push_back(bus);
    for (const auto& c : changes) {
        out.push_back(c.channel);
        out.push_back(c.control);
        push_u16(out, c.value);
    }
    return out;
}

std::optional<Changes> decode_changes(std::span<const std::uint8_t> frame) {
    // The frame must be at least the type and bus bytes long, must be of type Changes, and must
    // hold whole 4-byte entries. For example, a 7-byte frame is refused.
    if (frame.size() < 2 || frame[0] != static_cast<std::uint8_t>(FrameType::Changes) || (frame.size() - 2) % 4 != 0)
        return std::nullopt;
    Changes out;
    out.bus = frame[1];
    out.changes.reserve((frame.size() - 2) / 4);
    for (std::size_t i = 2; i < frame.size(); i += 4) {
        // A single control above 2 refuses the whole frame, not only that entry.
        if (frame[i + 1] > 2) return std::nullopt;
        out.changes.push_back(BusChange{frame[i], frame[i + 1],
                                        static_cast<std::uint16_t>((frame[i + 2] << 8) | frame[i + 3])});
    }
    return out;
}

std::vector<BusChange> coalesce_changes(std::span<const BusChange> changes) {
    // Where each channel and control stands in `out` (controls 0..2; a decoded frame holds no
    // others, and any other is kept as it is).
    std::array<std::int32_t, 256 * 3> at;
    at.fill(-1);
    std::vector<BusChange> out;
    // The reserve is capped because the number of distinct slots, 768, bounds the output apart
    // from entries with other controls.
    out.reserve(std::min(changes.size(), at.size()));
    for (const auto& c : changes) {
        if (c.control > 2) {
            // Every entry with a control above 2 is kept, each in its place, and nothing merges
            // into it.
            out.push_back(c);
            continue;
        }
        auto& slot = at[c.channel * 3u + c.control];
        if (slot < 0) {
            slot = static_cast<std::int32_t>(out.size());
            out.push_back(c);
        } else {
            out[static_cast<std::size_t>(slot)].value = c.value;
        }
    }
    return out;
}

Bytes encode_snapshot(std::uint8_t bus, std::uint16_t master_level, bool master_on,
                      std::span<const SnapshotStrip> strips) {
    Bytes out;
    out.reserve(5 + 5 * strips.size());
    out.push_back(static_cast<std::uint8_t>(FrameType::Snapshot));
    out.push_back(bus);
    push_u16(out, master_level);
    out.push_back(master_on ? 1 : 0);
    for (const auto& s : strips) {
        out.push_back(s.id);
        push_u16(out, s.level);
        // A pan above 255 loses its high bits: 300 is written as 44.
        out.push_back(static_cast<std::uint8_t>(s.pan & 0xFF));
        out.push_back(s.on ? 1 : 0);
    }
    return out;
}

Bytes encode_meters(std::span<const std::uint8_t> levels) {
    // The buffer starts zeroed so that each nibble can be ORed in. Example: levels 3, 12, 7 give
    // 0x03, 0x3C, 0x70.
    Bytes out(1 + (levels.size() + 1) / 2, 0);
    out[0] = static_cast<std::uint8_t>(FrameType::Meters);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Only the low four bits of a level are kept.
        std::uint8_t v = levels[i] & 0x0F;
        out[1 + i / 2] |= (i % 2 == 0) ? static_cast<std::uint8_t>(v << 4) : v;
    }
    return out;
}

}  // namespace protocol
