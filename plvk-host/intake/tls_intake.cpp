#include "plvk-host/intake/tls_intake.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "plvk-host/base/error_text.h"
#include "plvk-host/base/text.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/output/output.h"
#include "plvk-host/wire/client_hello.h"

namespace plvk {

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
                      Names names, Limits limits, KeyedLogPacer& log, Done done) {
    // The newest goes first: those under way may yet finish.
    if (AddTlsHandshakesInProgress(1) > static_cast<int64_t>(limits.mostInProgress)) {
        AddTlsHandshakesInProgress(-1);
        CountRefused();
        asio::error_code ignored;
        socket.close(ignored);
        log.Note(names.address, "plvk-host: connection from " + names.peer + " to " +
                                    names.listener + " refused: max-handshakes (" +
                                    std::to_string(limits.mostInProgress) + ") under way");
        return;
    }
    std::shared_ptr<TlsIntake> intake;
    try {
        intake = std::make_shared<TlsIntake>(std::move(socket), std::move(context),
                                             std::move(names), log, std::move(done));
    } catch (...) {
        AddTlsHandshakesInProgress(-1);
        throw;
    }
    std::chrono::seconds timeout = limits.timeout;
    intake->timer_.expires_after(timeout);
    intake->timer_.async_wait([intake, timeout](const asio::error_code& error) {
        if (error || intake->finished_) return;
        intake->Refuse(TlsFailure::Timeout, "not done within " + SecondsText(timeout));
    });
    intake->WaitForHello();
}

TlsIntake::TlsIntake(asio::ip::tcp::socket socket, std::shared_ptr<const TlsContext> context,
                     Names names, KeyedLogPacer& log, Done done)
    : socket_(std::move(socket)),
      context_(std::move(context)),
      timer_(socket_.get_executor()),
      names_(std::move(names)),
      log_(log),
      done_(std::move(done)) {}

// Handlers dropped at the stop end it unfinished.
TlsIntake::~TlsIntake() {
    if (!finished_) AddTlsHandshakesInProgress(-1);
}

// A wait for readiness makes asio rearm the socket's registration, which
// reports it ready again at once while bytes wait in it: so each wait comes
// after a read that has taken them all.
void TlsIntake::WaitForHello() {
    socket_.async_wait(
        asio::socket_base::wait_read,
        [self = shared_from_this()](const asio::error_code& error) { self->OnReadable(error); });
}

// Plain text sent to a TLS port is told apart by its first byte, before
// OpenSSL guesses at it.
void TlsIntake::OnReadable(const asio::error_code& error) {
    if (finished_) return;
    if (error) {
        Closed(error.message());
        return;
    }
    char bytes[MaxTlsRecordBytes];
    ssize_t got =
        ::recv(socket_.native_handle(), bytes, MaxTlsRecordBytes - hello_.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        WaitForHello();
        return;
    }
    if (got <= 0) {
        Closed(got == 0 ? "closed by the client" : ErrorText(errno));
        return;
    }
    sentBytes_ = true;
    hello_.append(bytes, static_cast<size_t>(got));
    auto first = static_cast<unsigned char>(hello_[0]);
    if (first != HandshakeRecord) {
        Refuse(TlsFailure::NotTls, "not a TLS handshake (first byte " + FirstByteText(first) + ")");
        return;
    }
    // A whole record of it is as much as any client sends; OpenSSL reads on.
    if (hello_.size() < MaxTlsRecordBytes && ClientHelloStatus(hello_) == HelloStatus::NeedMore) {
        WaitForHello();
        return;
    }
    tls_ = TlsStream::Make(context_, socket_.native_handle(), std::move(hello_));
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
                self->Closed(error.message());
                return;
            }
            self->Step();
        });
        return;
    }
    Finish();
    CountTlsHandshake();
    done_(std::move(socket_), std::move(tls_));
}

// One that never sent a byte is a port probe or a balancer's check, not a
// failed handshake: counted apart, and not logged.
void TlsIntake::Closed(const std::string& why) {
    if (sentBytes_) {
        Refuse(TlsFailure::Closed, why);
        return;
    }
    Finish();
    CountTlsHandshakeFailure(TlsFailure::ClosedSilent);
    asio::error_code ignored;
    socket_.close(ignored);
}

// why is a copy: it may be the stream's own text, which goes here.
void TlsIntake::Refuse(TlsFailure failure,
                       std::string why) {  // NOLINT(performance-unnecessary-value-param)
    Finish();
    CountTlsHandshakeFailure(failure);
    // The stream goes before the socket it writes to.
    tls_.reset();
    asio::error_code ignored;
    socket_.close(ignored);
    log_.Note(names_.address, "plvk-host: TLS handshake from " + names_.peer + " on " +
                                  names_.listener + " failed: " + why + " [" +
                                  TlsFailureName(failure) + "]; connection closed");
}

void TlsIntake::Finish() {
    finished_ = true;
    timer_.cancel();
    AddTlsHandshakesInProgress(-1);
}

}  // namespace plvk
