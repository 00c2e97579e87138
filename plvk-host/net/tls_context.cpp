#include "plvk-host/net/tls_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <tuple>

#include "plvk-host/base/error_text.h"

namespace {

// A session id context is required once clients are verified, or a resumed
// session fails; any fixed text does.
constexpr unsigned char SessionIdContext[] = "plvk-host";

// An encrypted key would make OpenSSL ask on the terminal: refuse it instead.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

// Why the file at path cannot be read as a regular file, or empty with
// status its own. Nonblocking, so that a FIFO cannot hold the open.
std::string FileProblem(const std::string& path, struct stat& status) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot open: " + ErrorText(errno);
    int statted = ::fstat(fd, &status);
    int error = errno;
    ::close(fd);
    if (statted != 0) return "cannot read: " + ErrorText(error);
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    return {};
}

// The first error OpenSSL queued, the queue then emptied.
std::string QueuedReason() {
    unsigned long error = ERR_get_error();
    ERR_clear_error();
    return OpenSslReason(error);
}

struct Failure {
    std::string& error;
    size_t& line;
    std::shared_ptr<const TlsContext> operator()(const char* key, const std::string& file,
                                                 size_t at, const std::string& why) const {
        error = "[TLS] " + std::string(key) + (file.empty() ? "" : " " + file) + ": " + why;
        line = at;
        ERR_clear_error();
        return nullptr;
    }
};

// No compression (CRIME), no renegotiation (a client could make the host
// do handshakes at will), the host's cipher order. Session tickets stay as
// OpenSSL sets them (on, a key per context) and the server-side cache off:
// resumption then needs no state in the host, and a reload's new context
// ends resumption with the old certificate.
void SetProtocolOptions(SSL_CTX* context) {
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // Partial writes let a reply go out as far as the socket takes. The
    // record buffers stay while a conversation is busy and go when it waits
    // (TlsStream::Read), not after every record as SSL_MODE_RELEASE_BUFFERS
    // has it, which costs two allocations of 16 KiB a request.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A request's record comes in one read of the socket rather than two
    // (its header, then its body).
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_session_id_context(context, SessionIdContext, sizeof SessionIdContext - 1);
    SSL_CTX_set_default_passwd_cb(context, NoPassphrase);
}

}  // namespace

std::string KeyFileProblem(const std::string& path) {
    struct stat status {};
    std::string problem = FileProblem(path, status);
    if (!problem.empty()) return problem;
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        (void)std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
        return std::string("group or others have access (mode ") + mode +
               "); a private key must be its owner's alone (chmod 600)";
    }
    return {};
}

std::shared_ptr<const TlsContext> TlsContext::Build(const TlsSettings& settings, std::string& error,
                                                    size_t& line) {
    Failure fail{error, line};
    ERR_clear_error();
    if (settings.certificate.empty() || settings.key.empty())
        return fail("certificate", "", 0, "TLS listeners need certificate and key");
    for (auto [key, file, at] :
         {std::tuple{"certificate", &settings.certificate, settings.certificateLine},
          std::tuple{"client-ca", &settings.clientCa, settings.clientCaLine}}) {
        if (file->empty()) continue;
        struct stat status {};
        std::string problem = FileProblem(*file, status);
        if (!problem.empty()) return fail(key, *file, at, problem);
    }
    std::string keyProblem = KeyFileProblem(settings.key);
    if (!keyProblem.empty()) return fail("key", settings.key, settings.keyLine, keyProblem);
    std::shared_ptr<TlsContext> made(new TlsContext);
    made->context_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* context = made->context_.get();
    if (context == nullptr) return fail("certificate", "", 0, QueuedReason());
    SetProtocolOptions(context);
    int least = settings.minProtocol == "TLSv1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(context, least);
    if (!settings.ciphers.empty() &&
        SSL_CTX_set_cipher_list(context, settings.ciphers.c_str()) != 1)
        return fail("ciphers", "\"" + settings.ciphers + "\"", settings.ciphersLine,
                    QueuedReason());
    if (!settings.ciphersuites.empty() &&
        SSL_CTX_set_ciphersuites(context, settings.ciphersuites.c_str()) != 1)
        return fail("ciphersuites", "\"" + settings.ciphersuites + "\"", settings.ciphersuitesLine,
                    QueuedReason());
    if (SSL_CTX_use_certificate_chain_file(context, settings.certificate.c_str()) != 1)
        return fail("certificate", settings.certificate, settings.certificateLine, QueuedReason());
    const std::string mismatch = "does not match the certificate " + settings.certificate;
    if (SSL_CTX_use_PrivateKey_file(context, settings.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        bool other = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        return fail("key", settings.key, settings.keyLine, other ? mismatch : QueuedReason());
    }
    if (SSL_CTX_check_private_key(context) != 1)
        return fail("key", settings.key, settings.keyLine, mismatch);
    if (settings.clientCa.empty()) return made;
    const char* ca = settings.clientCa.c_str();
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca);
    if (names == nullptr || SSL_CTX_load_verify_locations(context, ca, nullptr) != 1) {
        if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
        std::string why = ERR_peek_error() != 0 ? QueuedReason() : "no certificate in it";
        return fail("client-ca", settings.clientCa, settings.clientCaLine, why);
    }
    SSL_CTX_set_client_CA_list(context, names);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return made;
}

TlsFailure TlsFailureOf(unsigned long error) {
    if (ERR_GET_LIB(error) != ERR_LIB_SSL) return TlsFailure::Other;
    switch (ERR_GET_REASON(error)) {
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
        return TlsFailure::NotTls;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        return TlsFailure::ProtocolVersion;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return TlsFailure::Closed;
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return TlsFailure::NoClientCertificate;
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return TlsFailure::BadClientCertificate;
    // Alerts from a client that refused the host's certificate.
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        return TlsFailure::CertificateRefused;
    default:
        return TlsFailure::Other;
    }
}

std::string OpenSslReason(unsigned long error) {
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason != nullptr ? reason : "unknown error";
}
