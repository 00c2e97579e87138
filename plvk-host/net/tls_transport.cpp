/*
 * Moves a conversation's plaintext through its TLS stream and waits on the socket when the stream
 * cannot go on. Each operation tries the stream first; on would_block, the stream's Want picks the
 * readiness to wait for, since a TLS read may have to send and a write to receive. ReadSome
 * fetches the client's records straight into the stream's read-ahead, reports them and tries
 * again. The private overloads carry progress between rounds: whether a wait has already passed,
 * or how many bytes went. The handlers keep the events' owner alive, but hold this and the
 * caller's buffer as bare pointers, so both must last until the event.
 */
#include "plvk-host/net/tls_transport.h"

#include <asio/post.hpp>

namespace plvk {

size_t TlsTransport::ReadNow(char* data, size_t size, asio::error_code& error) {
    return stream_->Read(data, size, error);
}

size_t TlsTransport::WriteNow(const char* data, size_t length, asio::error_code& error) {
    size_t sent = 0;
    // An interrupted write keeps its count and goes again at once. Another error ends the loop
    // with the count so far: if the stream takes 4096 of 10000 bytes and then blocks, the caller
    // gets 4096 and would_block.
    while (sent < length) {
        sent += stream_->Write(data + sent, length - sent, error);
        if (error == asio::error::interrupted) {
            error.clear();
            continue;
        }
        if (error) break;
    }
    return sent;
}

asio::socket_base::wait_type TlsTransport::WaitWanted() const {
    return stream_->Wants() == TlsStream::Want::Write ? asio::socket_base::wait_write
                                                      : asio::socket_base::wait_read;
}

// Bytes already decrypted are readable now, whatever the socket says.
void TlsTransport::WaitReadable(Events events) {
    if (stream_->Buffered()) {
        asio::post(Executor(), [events = std::move(events)] { events->OnReadable({}); });
        return;
    }
    Socket().async_wait(WaitWanted(), [events = std::move(events)](const asio::error_code& error) {
        events->OnReadable(error);
    });
}

void TlsTransport::ReadSome(char* data, size_t size, Events events) {
    ReadSome(data, size, std::move(events), false);
}

// A wait for more of the client's records is a read into the stream's
// read-ahead, as on the plain path.
void TlsTransport::ReadSome(char* data, size_t size, Events events, bool completing) {
    asio::error_code error;
    size_t count = stream_->Read(data, size, error);
    if (error != asio::error::would_block) {
        // completing is true when a wait's handler made this call, so OnRead may run directly. The
        // first try is still inside the caller's ReadSome, and its result has to be posted.
        if (completing) {
            events->OnRead(error, count);
            return;
        }
        asio::post(Executor(),
                   [events = std::move(events), error, count] { events->OnRead(error, count); });
        return;
    }
    // The stream must send before it can read on, so fetching more input would not help it.
    if (stream_->Wants() == TlsStream::Want::Write) {
        Socket().async_wait(asio::socket_base::wait_write,
                            [this, data, size, events = std::move(events)](
                                const asio::error_code& waitError) mutable {
                                if (waitError) {
                                    events->OnRead(waitError, 0);
                                    return;
                                }
                                ReadSome(data, size, std::move(events), true);
                            });
        return;
    }
    // Read said would_block for want of bytes, so the read-ahead is empty.
    Socket().async_read_some(stream_->Ahead(),
                             [this, data, size, events = std::move(events)](
                                 const asio::error_code& readError, size_t came) mutable {
                                 // The end goes to the stream first; the Read that follows decides
                                 // what the conversation hears.
                                 if (readError == asio::error::eof) {
                                     stream_->Ended();
                                 } else if (readError) {
                                     events->OnRead(readError, 0);
                                     return;
                                 } else {
                                     stream_->Came(came);
                                 }
                                 ReadSome(data, size, std::move(events), true);
                             });
}

void TlsTransport::WriteRest(const char* data, size_t length, Events events) {
    WriteRest(data, length, 0, std::move(events));
}

// WriteNow has just been told to wait, so OnWritten never runs inside this call.
void TlsTransport::WriteRest(const char* data, size_t length, size_t sent, Events events) {
    // Retries start at data + sent, so OnWritten counts from the start of data, on failure too.
    Socket().async_wait(WaitWanted(), [this, data, length, sent, events = std::move(events)](
                                          const asio::error_code& waitError) mutable {
        if (waitError) {
            events->OnWritten(waitError, sent);
            return;
        }
        asio::error_code error;
        size_t more = WriteNow(data + sent, length - sent, error);
        if (error == asio::error::would_block) {
            WriteRest(data, length, sent + more, std::move(events));
            return;
        }
        events->OnWritten(error, sent + more);
    });
}

bool TlsTransport::Unread() {
    if (stream_->Buffered()) return true;
    asio::error_code error;
    // available gives 0 when it fails, so a broken socket counts as holding nothing.
    return Socket().available(error) != 0;
}

bool TlsTransport::PeerClosed() {
    return stream_->PeerClosed();
}

void TlsTransport::EndSending() {
    // The base's Linger and Close call this before they shut the socket down, while the stream can
    // still send.
    stream_->SendCloseNotify();
}

}  // namespace plvk
