// TLS client contexts with a given root store, and per-connection peer name checks.
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <memory>

namespace net {

namespace asio = boost::asio;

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
            X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            if (!cert) break;
            if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
            X509_free(cert);
        }
        ERR_clear_error();  // the loop ends on "no start line"
        if (added == 0) return std::unexpected("no usable root certificate");
        SSL_CTX_set_cert_store(native, store.release());  // the context owns it now
        ctx.set_verify_mode(asio::ssl::verify_peer);
        return ctx;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("cannot set up TLS: ") + e.what());
    }
}

std::expected<void, std::string> set_peer_name(SSL* ssl, const std::string& host) {
    if (host.empty()) return std::unexpected("empty host name");
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str()) != 1)
            return std::unexpected("cannot check the peer's address");
        return {};
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) return std::unexpected("cannot check the peer's name");
    if (SSL_set_tlsext_host_name(ssl, const_cast<char*>(host.c_str())) != 1)
        return std::unexpected("cannot send the server name");
    return {};
}

std::string tls_failure_text(SSL* ssl, const std::string& fallback) {
    if (ssl) {
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
    }
    return fallback;
}

}  // namespace net
