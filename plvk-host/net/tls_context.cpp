#include "plvk-host/net/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <set>
#include <tuple>

#include "plvk-host/net/tls_files.h"

namespace plvk {

namespace {

// A session id context is required once clients are verified, or a resumed
// session fails; any fixed text does.
constexpr unsigned char SessionIdContext[] = "plvk-host";

// An encrypted key would make OpenSSL ask on the terminal: refuse it instead.
int NoPassphrase(char*, int, int, void*) {
    return 0;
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

// Text that may hold a private key, wiped when it goes.
struct WipedText {
    std::string text;
    WipedText() = default;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() {
        OPENSSL_cleanse(text.data(), text.size());
    }
};

struct FreeBio {
    void operator()(BIO* bio) const {
        BIO_free(bio);
    }
};
using Bio = std::unique_ptr<BIO, FreeBio>;

Bio MemoryBio(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Whether the last thing OpenSSL failed at was finding a PEM block.
bool NoPemBlockLeft() {
    unsigned long last = ERR_peek_last_error();
    return ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
}

// As SSL_CTX_use_certificate_chain_file reads a file, from text: the leaf
// with its trust settings, then each certificate behind it, the chain.
std::string UseCertificateChain(SSL_CTX* context, const std::string& text) {
    if (text.empty()) return "empty: no PEM certificate in it";
    Bio bio = MemoryBio(text);
    if (!bio) return QueuedReason();
    X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr);
    if (leaf == nullptr) return NoPemBlockLeft() ? "no PEM certificate in it" : QueuedReason();
    int used = SSL_CTX_use_certificate(context, leaf);
    X509_free(leaf);
    if (used != 1 || SSL_CTX_clear_chain_certs(context) != 1) return QueuedReason();
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(context, next) != 1) {
            X509_free(next);
            return QueuedReason();
        }
    }
    if (!NoPemBlockLeft()) return QueuedReason();
    ERR_clear_error();
    return {};
}

// OpenSSL's decoders say "unsupported" of a file with no key in it at all.
std::string KeyProblem(const std::string& text) {
    if (text.empty()) return "empty: no PEM private key in it";
    if (text.find("PRIVATE KEY-----") == std::string::npos) return "no PEM private key in it";
    if (text.find("ENCRYPTED") != std::string::npos)
        return "encrypted; the host needs it unencrypted (openssl pkey -in FILE -out FILE)";
    return QueuedReason();
}

std::string UseKey(SSL_CTX* context, const std::string& text, const std::string& mismatch) {
    Bio bio = MemoryBio(text);
    EVP_PKEY* key =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
    if (key == nullptr) return KeyProblem(text);
    int used = SSL_CTX_use_PrivateKey(context, key);
    EVP_PKEY_free(key);
    if (used != 1) {
        bool other = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        return other ? mismatch : QueuedReason();
    }
    if (SSL_CTX_check_private_key(context) != 1) return mismatch;
    return {};
}

// As SSL_load_client_CA_file and SSL_CTX_load_verify_locations read a file,
// from text: each certificate is trusted and its subject, once, named to
// clients as one to choose their certificate by; CRLs go to the store too.
std::string UseClientCa(SSL_CTX* context, const std::string& text) {
    if (text.empty()) return "empty: no PEM certificate in it";
    Bio bio = MemoryBio(text);
    STACK_OF(X509_INFO)* infos =
        bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
    if (infos == nullptr) return QueuedReason();
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    std::set<std::string> named;
    bool stored = names != nullptr;
    for (int i = 0; stored && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->crl != nullptr) stored = X509_STORE_add_crl(store, info->crl) == 1;
        if (info->x509 == nullptr || !stored) continue;
        stored = X509_STORE_add_cert(store, info->x509) == 1;
        X509_NAME* subject = X509_get_subject_name(info->x509);
        unsigned char* der = nullptr;
        int length = i2d_X509_NAME(subject, &der);
        if (length < 0) stored = false;
        if (!stored) continue;
        bool fresh = named.emplace(reinterpret_cast<const char*>(der), length).second;
        OPENSSL_free(der);
        X509_NAME* copy = fresh ? X509_NAME_dup(subject) : nullptr;
        if (fresh && (copy == nullptr || sk_X509_NAME_push(names, copy) == 0)) {
            X509_NAME_free(copy);
            stored = false;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (!stored || sk_X509_NAME_num(names) == 0) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return stored ? "no PEM certificate in it" : QueuedReason();
    }
    SSL_CTX_set_client_CA_list(context, names);
    return {};
}

}  // namespace

std::shared_ptr<const TlsContext> TlsContext::Build(const TlsSettings& settings, std::string& error,
                                                    size_t& line) {
    Failure fail{error, line};
    ERR_clear_error();
    if (settings.certificate.empty() || settings.key.empty())
        return fail("certificate", "", 0, "TLS listeners need certificate and key");
    std::string certificate;
    std::string clientCa;
    WipedText key;
    for (auto [name, file, at, kind, text] :
         {std::tuple{"certificate", &settings.certificate, settings.certificateLine,
                     TlsFileKind::Certificate, &certificate},
          std::tuple{"client-ca", &settings.clientCa, settings.clientCaLine,
                     TlsFileKind::Certificate, &clientCa},
          std::tuple{"key", &settings.key, settings.keyLine, TlsFileKind::PrivateKey, &key.text}}) {
        if (file->empty()) continue;
        std::string problem = ReadTlsFile(*file, kind, *text);
        if (!problem.empty()) return fail(name, *file, at, problem);
    }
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
    if (std::string why = UseCertificateChain(context, certificate); !why.empty())
        return fail("certificate", settings.certificate, settings.certificateLine, why);
    const std::string mismatch = "does not match the certificate " + settings.certificate;
    if (std::string why = UseKey(context, key.text, mismatch); !why.empty())
        return fail("key", settings.key, settings.keyLine, why);
    if (settings.clientCa.empty()) return made;
    if (std::string why = UseClientCa(context, clientCa); !why.empty())
        return fail("client-ca", settings.clientCa, settings.clientCaLine, why);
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

}  // namespace plvk
