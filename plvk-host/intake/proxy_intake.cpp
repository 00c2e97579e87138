/*
 * Reads a PROXY header off a socket without taking a byte of what follows it. Start arms the timer
 * and the first peek; each peek is parsed, its header bytes are then really received, and another
 * peek follows while the header is incomplete. It ends once, in read_ with the socket or in
 * Refuse, and done_ tells handlers still queued to do nothing. The pending handlers own the
 * object.
 */
#include "plvk-host/intake/proxy_intake.h"

#include <algorithm>

#include "plvk-host/base/text.h"
#include "plvk-host/output/metrics.h"
#include "plvk-host/output/output.h"
#include "plvk-host/wire/proxy_header.h"

namespace plvk {

namespace {

// Enough for a version 1 line or a version 2 header with a few TLVs.
constexpr size_t FirstRoom = 256;

}  // namespace

void ProxyIntake::Start(asio::ip::tcp::socket socket, Names names, std::chrono::seconds timeout,
                        size_t mostBytes, KeyedLogPacer& log, Read read) {
    auto intake = std::make_shared<ProxyIntake>(std::move(socket), std::move(names), mostBytes, log,
                                                std::move(read));
    intake->timer_.expires_after(timeout);
    intake->timer_.async_wait([intake, timeout](const asio::error_code& error) {
        // cancel cannot call back a handler already queued without an error, so done_ is tested as
        // well.
        if (error || intake->done_) return;
        intake->Refuse("none within " + SecondsText(timeout));
    });
    intake->Peek();
}

ProxyIntake::ProxyIntake(asio::ip::tcp::socket socket, Names names, size_t mostBytes,
                         KeyedLogPacer& log, Read read)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      names_(std::move(names)),
      mostBytes_(std::min(mostBytes, MaxProxyHeaderBytes)),
      log_(log),
      read_(std::move(read)),
      header_(std::min(FirstRoom, mostBytes_)) {}

// The client's own bytes may follow the header in the same segment: they are
// only looked at, and what is taken off the socket is header alone.
void ProxyIntake::Peek() {
    // Room is doubled up to the cap: 256, 512, then 1000 for a limit of 1000. It must never be
    // empty, as a receive into no room gives count 0, which OnPeeked takes for a close.
    if (taken_ == header_.size()) header_.resize(std::min(2 * header_.size(), mostBytes_));
    socket_.async_receive(asio::buffer(header_.data() + taken_, header_.size() - taken_),
                          asio::socket_base::message_peek,
                          [self = shared_from_this()](const asio::error_code& error, size_t count) {
                              self->OnPeeked(error, count);
                          });
}

void ProxyIntake::OnPeeked(const asio::error_code& error, size_t count) {
    // After a timeout the closed socket still ends its receive with an error, which must not be
    // counted as a second bad header.
    if (done_) return;
    if (error == asio::error::eof || (!error && count == 0)) {
        Refuse(taken_ == 0 ? "closed before it" : "closed within it");
        return;
    }
    if (error) {
        Refuse(error.message());
        return;
    }
    // Parsed from the start each time: the bytes taken earlier still stand before the new ones.
    ProxyHeader header = ParseProxyHeader(header_.data(), taken_ + count);
    if (header.status == ProxyStatus::Bad) {
        Refuse(header.why);
        return;
    }
    // Only header bytes were seen: every one of them is taken, and no more.
    size_t take = header.status == ProxyStatus::Complete ? header.length - taken_ : count;
    // With 256 bytes taken and a header of 300, a peek of 256 more takes 44 and leaves 212 in the
    // socket for the next reader.
    asio::error_code takeError;
    size_t took = socket_.receive(asio::buffer(header_.data() + taken_, take), 0, takeError);
    if (takeError || took != take) {
        Refuse(takeError ? takeError.message() : "lost bytes it had shown");
        return;
    }
    taken_ += take;
    if (header.status == ProxyStatus::NeedMore) {
        // Stopping at the cap also keeps Peek's promise of room to read into.
        if (taken_ >= mostBytes_) {
            Refuse("longer than " + std::to_string(mostBytes_) + " bytes");
            return;
        }
        Peek();
        return;
    }
    // Set before the socket is given away, or a timer handler already queued would refuse a
    // connection that has moved on.
    done_ = true;
    timer_.cancel();
    std::optional<asio::ip::tcp::endpoint> client;
    if (!header.keepSocketAddress) client = header.source;
    read_(std::move(socket_), client);
}

// done_ comes first, as closing the socket ends a pending receive whose handler must then do
// nothing. Every refusal is counted, while its log line is paced by address.
void ProxyIntake::Refuse(const std::string& why) {
    done_ = true;
    timer_.cancel();
    CountBadProxyHeader();
    asio::error_code ignored;
    socket_.close(ignored);
    log_.Note(names_.address, "plvk-host: bad PROXY header from " + names_.peer + " on " +
                                  names_.listener + ": " + why + "; connection closed");
}

}  // namespace plvk
