// minisign signatures and public keys, checked with libsodium.
#include "updater/detail.hpp"
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updater {

namespace fs = std::filesystem;
using detail::split;

// ---- minisign ---------------------------------------------------------------------------------

namespace {

// Sizes the buffer for the unpadded case (every 4 characters give 3 bytes, plus room for a 2- or
// 3-character tail), tries padded decoding first and unpadded second, and gives nothing when
// neither parses; callers trim first, since no characters are passed to libsodium as ignorable.
std::optional<std::vector<std::uint8_t>> b64decode(std::string_view text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
        std::size_t len = 0;
        if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr, variant) ==
            0) {
            out.resize(len);
            return out;
        }
    }
    return std::nullopt;
}

// All-whitespace or empty input gives an empty view, so callers can test the result with empty().
std::string_view trim(std::string_view s) {
    auto ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Drops a trailing carriage return and skips blank lines, so the indexes used by the parsers count
// only non-blank lines.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto l : split(text, '\n')) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!trim(l).empty()) out.push_back(l);
    }
    return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> sig{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_sig{};
};

// Needs four non-blank lines (untrusted comment, signature, trusted comment, global signature);
// any lines after the fourth are ignored.
std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto ls = lines(text);
    if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
        return std::unexpected("the signature is not in minisign format");
    auto raw = b64decode(trim(ls[1]));
    // The decoded signature line is 74 bytes: a 2-byte algorithm tag, an 8-byte key id and a
    // 64-byte Ed25519 signature, copied out below at offsets 2 and 10.
    if (!raw || raw->size() != 74) return std::unexpected("the signature is not in minisign format");
    Signature s;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
        s.prehashed = true;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
        s.prehashed = false;
    else
        return std::unexpected("unsupported signature algorithm");
    std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, s.sig.begin());
    // Keeps everything after the "trusted comment: " prefix, trailing spaces included, because the
    // global signature covers these exact bytes.
    s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
    auto global = b64decode(trim(ls[3]));
    if (!global || global->size() != 64) return std::unexpected("the signature is not in minisign format");
    std::copy_n(global->begin(), 64, s.global_sig.begin());
    return s;
}

// Fails on the first failing step: key id, then the signature over the message, then the global
// signature.
std::expected<void, std::string> check(const PublicKey& key, const Signature& s,
                                       std::span<const std::uint8_t> signed_message) {
    // A repeated sodium_init call returns 1, so initialising on every check costs nothing further.
    if (sodium_init() < 0) return std::unexpected("the crypto library could not start");
    if (s.key_id != key.key_id) return std::unexpected("the signature was made with another key");
    if (crypto_sign_verify_detached(s.sig.data(), signed_message.data(), signed_message.size(), key.key.data()) != 0)
        return std::unexpected("the signature does not match the file");
    // The global signature covers the 64 signature bytes followed by the trusted comment, so a
    // 10-byte comment gives a 74-byte message.
    std::vector<std::uint8_t> global(s.sig.begin(), s.sig.end());
    global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
    if (crypto_sign_verify_detached(s.global_sig.data(), global.data(), global.size(), key.key.data()) != 0)
        return std::unexpected("the signature's trusted comment does not match");
    return {};
}

}  // namespace

// Public keys always carry the "Ed" tag; the same key checks both "ED" and "Ed" signatures.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    std::string file(trim(text));
    // Only single-line text that does not already start with the untrusted comment is tried as
    // base64 of the whole file; when the decoded text does not start with that comment either, the
    // original text is kept.
    if (!file.starts_with(kUntrusted) && file.find('\n') == std::string::npos) {
        // The configured form: base64 of the whole key file.
        if (auto decoded = b64decode(file); decoded && decoded->size() > kUntrusted.size()) {
            std::string s(decoded->begin(), decoded->end());
            if (s.starts_with(kUntrusted)) file = s;
        }
    }
    auto ls = lines(file);
    std::string_view key_line;
    // Two lines must be comment plus key line; a single line is taken as the key line itself.
    if (ls.size() == 2 && ls[0].starts_with(kUntrusted))
        key_line = ls[1];
    else if (ls.size() == 1)
        key_line = ls[0];
    else
        return std::unexpected("the update public key is not a minisign key");
    auto raw = b64decode(trim(key_line));
    // The decoded key is 42 bytes: the 2-byte tag, the 8-byte key id and the 32-byte Ed25519
    // public key.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected("the update public key is not a minisign key");
    PublicKey k;
    std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, k.key.begin());
    return k;
}

std::expected<void, std::string> verify_bytes(const PublicKey& key, std::span<const std::uint8_t> data,
                                              std::string_view signature_text) {
    auto sig = parse_signature(signature_text);
    if (!sig) return std::unexpected(sig.error());
    // Legacy signatures cover the raw bytes; prehashed ones cover the unkeyed 64-byte BLAKE2b hash
    // of them, which verify_fd computes the same way in chunks.
    if (!sig->prehashed) return check(key, *sig, data);
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    return check(key, *sig, hash);
}

namespace {

// The legacy form signs the whole file as one message: it is checked over a read-only mapping of
// the file, which the kernel pages in from the cache it already sits in, never over a copy.
std::expected<void, std::string> check_mapped(const PublicKey& key, const Signature& sig, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("cannot read the downloaded file");
    auto size = static_cast<std::size_t>(st.st_size);
    // A zero length would make mmap fail, so an empty file is checked as an empty message without
    // mapping.
    if (size == 0) return check(key, sig, {});
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::unexpected("cannot read the downloaded file");
    ::madvise(map, size, MADV_SEQUENTIAL);
    // The result is taken before munmap, and check reads the mapping only during this call.
    auto result = check(key, sig, std::span(static_cast<const std::uint8_t*>(map), size));
    ::munmap(map, size);
    return result;
}

}  // namespace

// Reads with pread from offset 0, so the descriptor's own position is neither used nor moved.
std::expected<void, std::string> verify_fd(const PublicKey& key, int fd, std::string_view signature_text) {
    auto sig = parse_signature(signature_text);
    if (!sig) return std::unexpected(sig.error());
    if (!sig->prehashed) return check_mapped(key, *sig, fd);
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buf(1 << 16);
    // A 100,000-byte file takes a 65,536-byte read, then a 34,464-byte read, then a zero-length
    // read that ends the loop.
    for (off_t at = 0;;) {
        auto n = ::pread(fd, buf.data(), buf.size(), at);
        // A read interrupted by a signal is retried at the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("cannot read the downloaded file");
        if (n == 0) break;
        at += n;
        crypto_generichash_update(&st, buf.data(), static_cast<unsigned long long>(n));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&st, hash.data(), hash.size());
    return check(key, *sig, hash);
}

std::expected<void, std::string> verify_file(const PublicKey& key, const fs::path& path,
                                             std::string_view signature_text) {
    // Every open failure gives the same message as a read failure in verify_fd.
    detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected("cannot read the downloaded file");
    return verify_fd(key, fd.get(), signature_text);
}

}  // namespace updater
