// TLS toward clients over OpenSSL 3, on the loop's non-blocking sockets.
#include "connection/tls.hpp"

#include <openssl/err.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "utils/logger.hpp"

namespace pellux::connection {

namespace {

std::atomic<SSL_CTX*> gClientTls{nullptr};

using internal::OpensslReasons;

}  // namespace

Result<SSL_CTX*> NewClientTls(const std::string& certificateKeyFile, const std::string& caFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return Fail("tls: " + OpensslReasons());
    auto fail = [&](const std::string& what) -> Result<SSL_CTX*> {
        std::string reason = OpensslReasons();
        SSL_CTX_free(ctx);
        return Fail("tls: " + what + ": " + reason);
    };
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("TLS 1.2");
    // Partial writes and a buffer that may move between retries fit the loop's writes;
    // buffers go back while a session idles, so idle clients stay small.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Whole socket reads instead of a record header and then its body: one system call
    // per arriving request rather than two.
    SSL_CTX_set_read_ahead(ctx, 1);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateKeyFile.c_str()) != 1)
        return fail("certificate of " + utils::Quote(certificateKeyFile));
    if (SSL_CTX_use_PrivateKey_file(ctx, certificateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail("private key of " + utils::Quote(certificateKeyFile));
    if (SSL_CTX_check_private_key(ctx) != 1)
        return fail("the key of " + utils::Quote(certificateKeyFile) +
                    " does not match its certificate");
    if (!caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
            return fail("CA file " + utils::Quote(caFile));
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
}

void SetClientTls(SSL_CTX* ctx) {
    gClientTls.store(ctx, std::memory_order_release);
}

SSL_CTX* ClientTls() {
    return gClientTls.load(std::memory_order_acquire);
}

TlsStep TlsReadInto(SSL* ssl, loop::IoBuf& buf, size_t want, std::string& why,
                    const bool* shortRead, bool peerClosed) {
    while (buf.Size() < want) {
        auto tail = buf.PrepareRead(want);
        const int room = static_cast<int>(std::min<size_t>(tail.size(), INT_MAX));
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(ssl, tail.data(), room);
        if (n > 0) {
            buf.Commit(static_cast<size_t>(n));
            // A further read would only find the socket empty.
            if (buf.Size() < want && !internal::TlsMayHaveMore(ssl, shortRead, peerClosed))
                return TlsStep::WantRead;
            continue;
        }
        return internal::TlsStepOf(ssl, n, why);
    }
    return TlsStep::Done;
}

}  // namespace pellux::connection
