#include "plvk-host/intake/tls_intake.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "plvk-host/base/error_text.h"
#include "plvk-host/base/text.h"
#include "plvk-host/output/output.h"

namespace {

// Every TLS record of a handshake begins with this content type.
constexpr unsigned char HandshakeRecord = 0x16;

std::string FirstByteText(unsigned char byte) {
    char text[32];
    if (byte >= 0x20 && byte < 0x7f) {
        (void)std::snprintf(text, sizeof text, "0x%02x '%c'", byte, byte);
    } else {
        (void)std::snprintf(text, sizeof text, "0x%02x", byte);
    }
    return text;
}

}  // namespace

void TlsIntake::Start(asio::ip::tcp::socket socket, std::shared_ptr<const TlsContext> context,
                      std::string peerText, std::string listenerText, std::chrono::seconds timeout,
                      Done done) {
    auto intake =
        std::make_shared<TlsIntake>(std::move(socket), std::move(context), std::move(peerText),
                                    std::move(listenerText), std::move(done));
    intake->timer_.expires_after(timeout);
    intake->timer_.async_wait([intake, timeout](const asio::error_code& error) {
        if (error || intake->finished_) return;
        intake->Refuse(TlsFailure::Timeout, "not done within " + SecondsText(timeout));
    });
    intake->WaitForFirstByte();
}

TlsIntake::TlsIntake(asio::ip::tcp::socket socket, std::shared_ptr<const TlsContext> context,
                     std::string peerText, std::string listenerText, Done done)
    : socket_(std::move(socket)),
      context_(std::move(context)),
      timer_(socket_.get_executor()),
      peerText_(std::move(peerText)),
      listenerText_(std::move(listenerText)),
      done_(std::move(done)) {}

// A silent client costs a wait and a timer, no OpenSSL state.
void TlsIntake::WaitForFirstByte() {
    socket_.async_wait(
        asio::socket_base::wait_read,
        [self = shared_from_this()](const asio::error_code& error) { self->OnFirstByte(error); });
}

// Plain text sent to a TLS port is told apart by its first byte, before
// OpenSSL guesses at it.
void TlsIntake::OnFirstByte(const asio::error_code& error) {
    if (finished_) return;
    if (error) {
        Refuse(TlsFailure::Closed, error.message());
        return;
    }
    unsigned char byte = 0;
    ssize_t got = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        WaitForFirstByte();
        return;
    }
    if (got <= 0) {
        Refuse(TlsFailure::Closed, got == 0 ? "closed by the client" : ErrorText(errno));
        return;
    }
    if (byte != HandshakeRecord) {
        Refuse(TlsFailure::NotTls, "not a TLS handshake (first byte " + FirstByteText(byte) + ")");
        return;
    }
    tls_ = TlsStream::Make(context_, socket_.native_handle());
    if (!tls_) {
        Refuse(TlsFailure::Other, "out of memory");
        return;
    }
    Step();
}

void TlsIntake::Step() {
    TlsStream::Handshake state = tls_->Accept();
    if (state == TlsStream::Handshake::Failed) {
        Refuse(tls_->Failure(), tls_->FailureReason());
        return;
    }
    if (state == TlsStream::Handshake::Waiting) {
        auto wait = tls_->Wants() == TlsStream::Want::Write ? asio::socket_base::wait_write
                                                            : asio::socket_base::wait_read;
        socket_.async_wait(wait, [self = shared_from_this()](const asio::error_code& error) {
            if (self->finished_) return;
            if (error) {
                self->Refuse(TlsFailure::Closed, error.message());
                return;
            }
            self->Step();
        });
        return;
    }
    finished_ = true;
    timer_.cancel();
    CountTlsHandshake();
    done_(std::move(socket_), std::move(tls_));
}

// why is a copy: it may be the stream's own text, which goes here.
void TlsIntake::Refuse(TlsFailure failure,
                       std::string why) {  // NOLINT(performance-unnecessary-value-param)
    finished_ = true;
    timer_.cancel();
    CountTlsHandshakeFailure(failure);
    // The stream goes before the socket it writes to.
    tls_.reset();
    asio::error_code ignored;
    socket_.close(ignored);
    WriteHostLogLine("plvk-host: TLS handshake from " + peerText_ + " on " + listenerText_ +
                     " failed: " + why + " [" + TlsFailureName(failure) + "]; connection closed");
}
