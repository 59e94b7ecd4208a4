#pragma once
// OSC 1.0 codec for the desk protocol: one message per UDP datagram, four argument types
// (32-bit integer, 32-bit float, string, blob) and no bundles.
//
//  - `osc::encode` turns an address and its arguments into the bytes of one datagram. It never
//    fails and checks nothing: the caller gives a well-formed address.
//  - `osc::decode` turns the bytes of one received datagram into an `osc::OscMessage`, or nothing
//    when the datagram is rejected (silently: callers just drop it). It never reads past the end
//    of the datagram, accepts padding that the datagram's end cuts short after the address and
//    after a last string or blob, replaces ill-formed UTF-8 in texts by U+FFFD, and rejects any
//    type tag other than i, f, s and b.
//
// All multi-byte numbers are big-endian; texts are padded with 1 to 4 zero bytes to a multiple
// of 4, blobs with 0 to 3.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace osc {

using Bytes = std::vector<std::uint8_t>;

// One argument: a tagged value, Int ("i"), Float ("f"), String ("s") or Blob ("b").
struct OscArg {
    struct Int {
        std::int32_t value = 0;
        bool operator==(const Int&) const = default;
    };
    // Floats compare bit for bit (a codec must give back exactly what it was given).
    struct Float {
        float value = 0.0f;
        bool operator==(const Float& o) const;
    };
    struct String {
        std::string value;
        bool operator==(const String&) const = default;
    };
    struct Blob {
        Bytes value;
        bool operator==(const Blob&) const = default;
    };
    using Value = std::variant<Int, Float, String, Blob>;

    Value value;

    OscArg() : value(Int{}) {}
    OscArg(Int v) : value(v) {}
    OscArg(Float v) : value(v) {}
    OscArg(String v) : value(std::move(v)) {}
    OscArg(Blob v) : value(std::move(v)) {}

    static OscArg integer(std::int32_t v) { return OscArg(Int{v}); }
    static OscArg real(float v) { return OscArg(Float{v}); }
    static OscArg string(std::string v) { return OscArg(String{std::move(v)}); }
    static OscArg blob(Bytes v) { return OscArg(Blob{std::move(v)}); }

    // The payload when the argument is of that kind, else nothing.
    std::optional<std::int32_t> as_int() const;
    std::optional<float> as_float() const;
    const std::string* as_string() const;
    const Bytes* as_blob() const;
    // The type tag character: 'i', 'f', 's' or 'b'.
    char tag() const;

    bool operator==(const OscArg&) const = default;
};

// One message: a non-empty address beginning with "/" (in every decoded message) and its
// arguments in order.
struct OscMessage {
    std::string address;
    std::vector<OscArg> args;
    bool operator==(const OscMessage&) const = default;
};

// The datagram for `address` with `args`.
Bytes encode(std::string_view address, const std::vector<OscArg>& args);

// The message in `datagram`, or nothing when it is rejected.
std::optional<OscMessage> decode(std::span<const std::uint8_t> datagram);

}  // namespace osc
