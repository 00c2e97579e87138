#include "plvk-host/net/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>

#include "plvk-host/base/error_text.h"

namespace {

// The subject on one line: RFC 2253 escapes control and non-ASCII bytes.
std::string SubjectText(X509* certificate) {
    BIO* text = BIO_new(BIO_s_mem());
    if (text == nullptr) return "(no memory)";
    X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long length = BIO_get_mem_data(text, &data);
    std::string subject(data, length > 0 ? static_cast<size_t>(length) : 0);
    BIO_free(text);
    return subject;
}

}  // namespace

std::unique_ptr<TlsStream> TlsStream::Make(std::shared_ptr<const TlsContext> context, int fd) {
    SSL* ssl = SSL_new(context->Native());
    if (ssl == nullptr) return nullptr;
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(context), ssl));
}

TlsStream::TlsStream(std::shared_ptr<const TlsContext> context, SSL* ssl)
    : context_(std::move(context)), ssl_(ssl) {}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

TlsStream::Handshake TlsStream::Accept() {
    ERR_clear_error();
    errno = 0;
    int result = SSL_accept(ssl_);
    int systemError = errno;
    if (result == 1) {
        NoteFacts();
        return Handshake::Done;
    }
    int kind = SSL_get_error(ssl_, result);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        want_ = kind == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
        return Handshake::Waiting;
    }
    failed_ = true;
    unsigned long error = ERR_peek_error();
    if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && error == 0)) {
        failure_ = TlsFailure::Closed;
        failureReason_ = kind == SSL_ERROR_SYSCALL && systemError != 0 ? ErrorText(systemError)
                                                                       : "closed by the client";
        ERR_clear_error();
        return Handshake::Failed;
    }
    failure_ = TlsFailureOf(error);
    failureReason_ = OpenSslReason(error);
    if (failure_ == TlsFailure::BadClientCertificate)
        failureReason_ +=
            std::string(" (") + X509_verify_cert_error_string(SSL_get_verify_result(ssl_)) + ")";
    ERR_clear_error();
    return Handshake::Failed;
}

void TlsStream::NoteFacts() {
    protocol_ = SSL_get_version(ssl_);
    cipher_ = SSL_get_cipher_name(ssl_);
    // Only a verified one gets here: the context fails the handshake otherwise.
    if (X509* certificate = SSL_get0_peer_certificate(ssl_))
        clientSubject_ = SubjectText(certificate);
}

asio::error_code TlsStream::ErrorAfter(int result) {
    int kind = SSL_get_error(ssl_, result);
    switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        want_ = kind == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
        return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
        failed_ = true;
        int error = errno;
        ERR_clear_error();
        if (error == 0) return asio::error::eof;
        return {error, asio::system_category()};
    }
    default: {
        failed_ = true;
        unsigned long error = ERR_get_error();
        ERR_clear_error();
        return {static_cast<int>(error), asio::error::get_ssl_category()};
    }
    }
}

size_t TlsStream::Read(char* data, size_t size, asio::error_code& error) {
    ERR_clear_error();
    size_t got = 0;
    int result = SSL_read_ex(ssl_, data, size, &got);
    if (result == 1) {
        error.clear();
        return got;
    }
    error = ErrorAfter(result);
    return 0;
}

size_t TlsStream::Write(const char* data, size_t length, asio::error_code& error) {
    ERR_clear_error();
    size_t sent = 0;
    int result = SSL_write_ex(ssl_, data, length, &sent);
    if (result == 1) {
        error.clear();
        return sent;
    }
    error = ErrorAfter(result);
    return 0;
}

bool TlsStream::PeerClosed() {
    if (failed_) return true;
    char byte = 0;
    size_t got = 0;
    ERR_clear_error();
    if (SSL_peek_ex(ssl_, &byte, 1, &got) == 1) return false;
    asio::error_code error = ErrorAfter(0);
    return error != asio::error::would_block;
}

void TlsStream::SendCloseNotify() {
    if (failed_ || closeNotified_) return;
    closeNotified_ = true;
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
}
