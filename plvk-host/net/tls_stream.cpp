/*
 * Runs the server's side of a TLS connection by giving OpenSSL a BIO whose reads take the bytes
 * held in SocketEnd first and call recv only once those are used up. Make ties the two together
 * and Accept drives the handshake. After that, Read, Write and PeerClosed pass an unsuccessful
 * result to ErrorAfter, which turns it into would_block with the readiness to wait for, eof, or an
 * error. The flags it leaves, drained_ and failed_, steer Buffered, the release of record buffers
 * and whether a close_notify may still go out.
 */
#include "plvk-host/net/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>

#include "plvk-host/base/error_text.h"

namespace plvk {

namespace {

// Every failure here takes its errors off the thread's queue, so it is
// empty before a call unless something else left one; clearing it whole
// costs more than the record's cipher setup.
void ClearErrors() {
    // SSL_get_error looks at this queue too, so a stale entry would make a mere wait look like a
    // failed connection.
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// The subject on one line: RFC 2253 escapes control and non-ASCII bytes.
std::string SubjectText(X509* certificate) {
    BIO* text = BIO_new(BIO_s_mem());
    if (text == nullptr) return "(no memory)";
    X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long length = BIO_get_mem_data(text, &data);
    // data points into the BIO's own memory, so the text is copied before BIO_free.
    std::string subject(data, length > 0 ? static_cast<size_t>(length) : 0);
    BIO_free(text);
    return subject;
}

// OpenSSL's own socket BIO reads and writes with read(2) and write(2); this
// one makes the calls the plain path makes, recv(2) and send(2), which the
// kernel serves with less of the file layer in between.
TlsStream::SocketEnd& EndOf(BIO* bio) {
    return *static_cast<TlsStream::SocketEnd*>(BIO_get_data(bio));
}

int SocketRead(BIO* bio, char* data, size_t size, size_t* got) {
    BIO_clear_retry_flags(bio);
    TlsStream::SocketEnd& end = EndOf(bio);
    // With 100 bytes ahead, a read of size 5 moves aheadBegin to 5 and leaves 95 for later calls;
    // the socket is not touched until the two offsets meet, which keeps the bytes in order.
    if (end.aheadBegin < end.aheadEnd) {
        size_t count = std::min(size, end.aheadEnd - end.aheadBegin);
        std::memcpy(data, end.ahead + end.aheadBegin, count);
        end.aheadBegin += count;
        *got = count;
        return 1;
    }
    if (end.ended) return 0;
    ssize_t count = ::recv(end.fd, data, size, 0);
    if (count > 0) {
        *got = static_cast<size_t>(count);
        return 1;
    }
    if (count == 0) {
        end.ended = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        // The retry flag is what makes SSL_get_error say WANT_READ; without it an empty socket
        // would count as a failed connection.
        BIO_set_retry_read(bio);
    }
    return 0;
}

int SocketWrite(BIO* bio, const char* data, size_t size, size_t* sent) {
    BIO_clear_retry_flags(bio);
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    ssize_t count = ::send(EndOf(bio).fd, data, size, MSG_NOSIGNAL);
    if (count >= 0) {
        *sent = static_cast<size_t>(count);
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return 0;
}

long SocketControl(BIO* bio, int command, long, void*) {  // NOLINT(google-runtime-int)
    switch (command) {
    // Nothing is buffered here, but OpenSSL flushes during the handshake and takes a result of 0
    // as failure.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_EOF:
        return EndOf(bio).ended ? 1 : 0;
    default:
        return 0;
    }
}

int SocketCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialized.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketMethod() {
    // Made once and shared by every stream. If the first attempt gives null, it stays null, and
    // Make returns null from then on.
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "plvk socket");
        if (made == nullptr) return made;
        BIO_meth_set_read_ex(made, SocketRead);
        BIO_meth_set_write_ex(made, SocketWrite);
        BIO_meth_set_ctrl(made, SocketControl);
        BIO_meth_set_create(made, SocketCreate);
        return made;
    }();
    return method;
}

}  // namespace

std::unique_ptr<TlsStream> TlsStream::Make(std::shared_ptr<const TlsContext> context, int fd,
                                           std::string received) {
    const BIO_METHOD* method = SocketMethod();
    if (method == nullptr) return nullptr;
    SSL* ssl = SSL_new(context->Native());
    if (ssl == nullptr) return nullptr;
    BIO* socket = BIO_new(method);
    if (socket == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    // From here ssl owns the BIO, so SSL_free releases both; before this call each has to be freed
    // by itself.
    SSL_set_bio(ssl, socket, socket);
    SSL_set_accept_state(ssl);
    std::unique_ptr<TlsStream> stream(new TlsStream(std::move(context), ssl));
    stream->end_.fd = fd;
    stream->received_ = std::move(received);
    // Taken only after the move into received_, since a short string keeps its bytes inside the
    // object and the move changes their address.
    stream->end_.ahead = stream->received_.data();
    stream->end_.aheadEnd = stream->received_.size();
    BIO_set_data(socket, &stream->end_);
    return stream;
}

TlsStream::TlsStream(std::shared_ptr<const TlsContext> context, SSL* ssl)
    : context_(std::move(context)), ssl_(ssl) {}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

TlsStream::Handshake TlsStream::Accept() {
    ClearErrors();
    // Zeroed so that a close without a system error is not reported with the text of some earlier
    // call's errno; the value is saved right after SSL_accept, before other calls can change it.
    errno = 0;
    int result = SSL_accept(ssl_);
    int systemError = errno;
    drained_ = false;
    if (result == 1) {
        NoteFacts();
        // Until the first request, as while waiting for any later one.
        if (SSL_pending(ssl_) == 0 && SSL_has_pending(ssl_) == 0) (void)SSL_free_buffers(ssl_);
        // received_ can go once the handshake has used all of it. With ahead_ in place the end
        // must not be reset: Ahead sets end_.ahead only when it creates the buffer, so a later
        // Came would describe bytes behind a null pointer.
        if (end_.aheadBegin == end_.aheadEnd && !ahead_) {
            received_ = std::string();
            end_ = SocketEnd{end_.fd, end_.ended};
        }
        return Handshake::Done;
    }
    int kind = SSL_get_error(ssl_, result);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        drained_ = kind == SSL_ERROR_WANT_READ;
        want_ = kind == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
        return Handshake::Waiting;
    }
    failed_ = true;
    unsigned long error = ERR_peek_error();
    // A SYSCALL result with an empty queue counts as closed: with ECONNRESET the reason is that
    // error's text, with errno 0 it is "closed by the client".
    if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && error == 0)) {
        failure_ = TlsFailure::Closed;
        failureReason_ = kind == SSL_ERROR_SYSCALL && systemError != 0 ? ErrorText(systemError)
                                                                       : "closed by the client";
        ERR_clear_error();
        return Handshake::Failed;
    }
    failure_ = TlsFailureOf(error);
    failureReason_ = OpenSslReason(error);
    // The verify result adds which check the certificate failed.
    if (failure_ == TlsFailure::BadClientCertificate)
        failureReason_ +=
            std::string(" (") + X509_verify_cert_error_string(SSL_get_verify_result(ssl_)) + ")";
    ERR_clear_error();
    return Handshake::Failed;
}

void TlsStream::NoteFacts() {
    facts_.protocol = SSL_get_version(ssl_);
    facts_.cipher = SSL_get_cipher_name(ssl_);
    // Only a verified one gets here: the context fails the handshake otherwise.
    if (X509* certificate = SSL_get0_peer_certificate(ssl_))
        facts_.clientSubject = SubjectText(certificate);
}

asio::error_code TlsStream::ErrorAfter(int result) {
    int kind = SSL_get_error(ssl_, result);
    if (kind == SSL_ERROR_WANT_READ) drained_ = true;
    switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        // A read can need the socket writable and a write can need it readable, so the owner must
        // wait for Wants() and not for the direction of its own call.
        want_ = kind == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
        return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
        // failed_ stays false here, so SendCloseNotify can still answer the client's close_notify.
        return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
        // OpenSSL forbids SSL_shutdown after this kind of error or the one below; failed_ makes
        // SendCloseNotify skip it.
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

// A record of a 1 KiB request fits, and a waiting conversation keeps no more;
// OpenSSL reads the rest of a longer one straight from the socket.
constexpr size_t AheadSize = 2048;

asio::mutable_buffer TlsStream::Ahead() {
    if (!ahead_) {
        ahead_ = std::make_unique_for_overwrite<char[]>(AheadSize);
        end_.ahead = ahead_.get();
        // Nothing is lost by dropping this: a wait for more input arises only after SocketRead has
        // used up the bytes ahead.
        received_ = std::string();
    }
    return asio::buffer(ahead_.get(), AheadSize);
}

size_t TlsStream::Read(char* data, size_t size, asio::error_code& error) {
    ClearErrors();
    size_t got = 0;
    int result = SSL_read_ex(ssl_, data, size, &got);
    if (result == 1) {
        // Whole records may still lie in OpenSSL's buffer after a successful read, and Buffered
        // counts them only while drained_ is false.
        drained_ = false;
        error.clear();
        return got;
    }
    error = ErrorAfter(result);
    // Nothing is left to read or to write: a conversation that waits keeps
    // a few hundred bytes of OpenSSL's, not its 16 KiB record buffers.
    if (drained_ && SSL_pending(ssl_) == 0) (void)SSL_free_buffers(ssl_);
    return 0;
}

size_t TlsStream::Write(const char* data, size_t length, asio::error_code& error) {
    ClearErrors();
    size_t sent = 0;
    // After would_block OpenSSL expects the same bytes to be offered again, as a record holding
    // them may already be partly sent.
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
    ClearErrors();
    // Peeking leaves the byte for the next Read. Data still unread means "not closed", even if a
    // close follows it; a peek that fails updates want_, drained_ and failed_ as a read would.
    if (SSL_peek_ex(ssl_, &byte, 1, &got) == 1) {
        drained_ = false;
        return false;
    }
    asio::error_code error = ErrorAfter(0);
    return error != asio::error::would_block;
}

void TlsStream::SendCloseNotify() {
    if (failed_ || closeNotified_) return;
    // Set before the attempt, so an alert the socket cannot take now is not tried again.
    closeNotified_ = true;
    ClearErrors();
    (void)SSL_shutdown(ssl_);
    // Errors left by the shutdown would otherwise stay on the thread's queue for whichever stream
    // it serves next.
    ERR_clear_error();
}

}  // namespace plvk
