/*
 * Exercises ClientHelloStatus, which judges from the bytes received so far whether to wait for
 * more. A real hello is taken from an in-memory OpenSSL client and re-cut into smaller records,
 * and each form is tried at every length from one byte to the whole. The second test feeds short
 * hand-written inputs that must not be waited on.
 */
#include "plvk-host/wire/client_hello.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

using namespace plvk;

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes an OpenSSL client sends first: a real ClientHello record.
Bytes OpenSslClientHello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // From here ssl owns both BIOs, so SSL_free releases them too.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    // The copy must come before SSL_free, since data points into the memory of out.
    Bytes hello(data, data + (length > 0 ? length : 0));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// The same hello, its fragments in records of at most size bytes.
Bytes InRecordsOf(const Bytes& record, size_t size) {
    Bytes split;
    // Starts past the 5-byte record header, so the input must be a single record. The last piece
    // may be shorter than size.
    for (size_t at = 5; at < record.size(); at += size) {
        size_t length = std::min(size, record.size() - at);
        split.insert(split.end(),
                     {0x16, record[1], record[2], static_cast<unsigned char>(length >> 8),
                      static_cast<unsigned char>(length)});
        split.insert(split.end(), record.begin() + static_cast<ptrdiff_t>(at),
                     record.begin() + static_cast<ptrdiff_t>(at + length));
    }
    return split;
}

HelloStatus StatusOf(const Bytes& bytes, size_t size) {
    return ClientHelloStatus(std::string_view(reinterpret_cast<const char*>(bytes.data()), size));
}

TEST(ClientHello, EveryPrefixOfARealHelloWaitsAndTheWholeIsReady) {
    Bytes hello = OpenSslClientHello();
    ASSERT_GT(hello.size(), 50u);
    struct Row {
        const char* name;
        Bytes bytes;
    } rows[] = {
        {"one record", hello},
        // Its own 4-byte header cut across records too.
        {"records of 3 bytes", InRecordsOf(hello, 3)},
        {"records of 100 bytes", InRecordsOf(hello, 100)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (size_t size = 1; size < row.bytes.size(); ++size)
            ASSERT_EQ(StatusOf(row.bytes, size), HelloStatus::NeedMore) << size << " bytes";
        EXPECT_EQ(StatusOf(row.bytes, row.bytes.size()), HelloStatus::Ready);
    }
}

// Bytes that no ClientHello begins with go to OpenSSL at once, which says
// what is wrong with them, rather than waiting for more.
TEST(ClientHello, BytesThatCannotBeOneAreReadyAtOnce) {
    // The lengths decide several rows: 0x4001 is 16385, one above the 16384 a record may hold. In
    // the alert row the hello promises 0x10, or 16, body bytes, but another record type follows
    // after one. In the last row 4 header bytes and 2 body bytes fill the 6-byte record, so
    // nothing is left to wait for.
    struct Row {
        const char* name;
        Bytes bytes;
    } rows[] = {
        {"an application data record", {0x17, 0x03, 0x03, 0x00, 0x10}},
        {"a record version not 3", {0x16, 0x02}},
        {"an empty record", {0x16, 0x03, 0x01, 0x00, 0x00, 0x16}},
        {"a record longer than TLS allows", {0x16, 0x03, 0x01, 0x40, 0x01, 0x01}},
        {"a handshake message other than ClientHello",
         {0x16, 0x03, 0x01, 0x00, 0x10, 0x02, 0x00, 0x00, 0x0c}},
        {"a hello record followed by an alert",
         {0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0x00, 0x00, 0x10, 0x03, 0x15, 0x03, 0x03}},
        {"a hello whose length is all there",
         {0x16, 0x03, 0x01, 0x00, 0x06, 0x01, 0x00, 0x00, 0x02, 0x03, 0x03}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StatusOf(row.bytes, row.bytes.size()), HelloStatus::Ready);
    }
}

}  // namespace
