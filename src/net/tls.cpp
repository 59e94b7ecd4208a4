// TLS client contexts with a given root store, and per-connection peer name checks.
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace net {

namespace asio = boost::asio;

// Empty text selects the built-in set. The context accepts TLS 1.2 or newer and gets a fresh store
// filled from the text. The store goes to the context only when at least one certificate was added
// to it. Exceptions from asio's context constructor are returned as an error text.
std::expected<asio::ssl::context, std::string> make_client_context(std::string_view roots_pem) {
    if (roots_pem.empty()) roots_pem = builtin_roots();
    try {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        SSL_CTX* native = ctx.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);

        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
        if (!store) return std::unexpected("cannot create a certificate store");
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size())), BIO_free);
        if (!bio) return std::unexpected("cannot read the root certificates");
        int added = 0;
        for (;;) {
            // The loop stops at the first block that does not parse as a certificate, so any
            // certificates after a malformed block are not loaded.
            X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            if (!cert) break;
            // A certificate the store refuses is skipped and not counted toward `added`.
            if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
            // X509_STORE_add_cert takes its own reference, so this copy is released either way.
            X509_free(cert);
        }
        // Without this, the leftover error would stay queued on this thread and could be reported
        // by a later, unrelated OpenSSL call.
        ERR_clear_error();  // the loop ends on "no start line"
        if (added == 0) return std::unexpected("no usable root certificate");
        // This replaces the context's store, so verification consults only the certificates read
        // above.
        SSL_CTX_set_cert_store(native, store.release());  // the context owns it now
        // With verify_peer, a handshake fails when the peer's chain does not lead to one of these
        // roots.
        ctx.set_verify_mode(asio::ssl::verify_peer);
        return ctx;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("cannot set up TLS: ") + e.what());
    }
}

namespace {

// The contexts made so far, by root set. The built-in set has a slot of its own, so that its text
// is never compared; the others are the few sets tests give.
struct Contexts {
    std::mutex m;
    SharedContext builtin;
    // Looked up by comparing the full PEM text, one entry after another.
    std::vector<std::pair<std::string, SharedContext>> given;

    SharedContext* find(std::string_view roots_pem) {
        // A null result means this set has not been made yet, or its last attempt failed.
        if (roots_pem.empty()) return builtin ? &builtin : nullptr;
        for (auto& [pem, ctx] : given)
            if (pem == roots_pem) return &ctx;
        return nullptr;
    }
};

Contexts& contexts() {
    // A function-local static is initialised once, even under concurrent first calls, and lives
    // until the program exits.
    static Contexts c;
    return c;
}

}  // namespace

std::expected<SharedContext, std::string> shared_client_context(std::string_view roots_pem) {
    auto& c = contexts();
    // Held while the set is read, so that a set is read once even when asked for twice at once.
    std::lock_guard lk(c.m);
    // The lookup and the creation run under one lock, so two threads asking for a new set at once
    // make it only once. The second caller gets the first caller's pointer.
    if (auto* ctx = c.find(roots_pem)) return *ctx;
    auto made = make_client_context(roots_pem);
    // Nothing is stored on failure, so every later call for this set parses the text again.
    if (!made) return std::unexpected(made.error());
    auto ctx = std::make_shared<asio::ssl::context>(std::move(*made));
    if (roots_pem.empty())
        c.builtin = ctx;
    else
        c.given.emplace_back(std::string(roots_pem), ctx);
    return ctx;
}

rt::Task<std::expected<SharedContext, std::string>> client_context(std::string roots_pem) {
    {
        auto& c = contexts();
        // try_to_lock keeps the caller's thread from waiting while another thread builds a context
        // under the lock. A busy lock or a missing set both fall through to the offloaded call,
        // which waits for the lock there.
        std::unique_lock lk(c.m, std::try_to_lock);
        if (lk.owns_lock())
            if (auto* ctx = c.find(roots_pem)) co_return *ctx;
    }
    // The text is captured by copy, so the worker keeps its own copy of it.
    auto op = rt::offload([roots_pem] { return shared_client_context(roots_pem); });
    co_return co_await std::move(op);
}

std::expected<void, std::string> set_peer_name(SSL* ssl, const std::string& host) {
    if (host.empty()) return std::unexpected("empty host name");
    boost::system::error_code ec;
    // A host that parses as an IP address is matched against the certificate's IP entries and is
    // not sent as server name. Any other host is matched as a DNS name and sent as server name.
    auto ip = asio::ip::make_address(host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
        // The address is passed in make_address's canonical text: "::0001" becomes "::1".
        if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()) != 1)
            return std::unexpected("cannot check the peer's address");
        return {};
    }
    // With this flag, "*.example.com" can match a host but a partial label such as
    // "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) return std::unexpected("cannot check the peer's name");
    // The const_cast is only there because the macro's parameter is not const.
    if (SSL_set_tlsext_host_name(ssl, const_cast<char*>(host.c_str())) != 1)
        return std::unexpected("cannot send the server name");
    return {};
}

std::string tls_failure_text(SSL* ssl, const std::string& fallback) {
    if (ssl) {
        // The verify result stays X509_V_OK when a handshake fails before the chain is checked, so
        // such failures, like a null `ssl`, give `fallback`.
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
    }
    return fallback;
}

}  // namespace net
