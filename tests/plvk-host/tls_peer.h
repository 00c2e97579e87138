// What the TLS tests share: a self-signed P-256 certificate made in the
// process, the host's context built from it, a connected pair of loopback
// TCP sockets, and an OpenSSL client whose records go out in the segments a
// test chooses (memory BIOs; the test moves their bytes to its socket).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "plvk-host/net/tls_context.h"

using namespace plvk;

namespace tlspeer {

// A self-signed P-256 certificate for 127.0.0.1 and its key, written to
// FOLDER/cert.pem and FOLDER/key.pem, the key readable by its owner only, as
// the context asks.
inline void WriteSelfSigned(const std::string& folder) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen((folder + "/cert.pem").c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    int keyFd = ::open((folder + "/key.pem").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    out = fdopen(keyFd, "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

// A folder of the test's own, gone with it.
class Folder {
public:
    Folder() {
        char name[] = "/tmp/plvk-tls-peer-XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    const std::string& Path() const {
        return path_;
    }

private:
    std::string path_;
};

// The host's context, built from a certificate made once.
inline std::shared_ptr<const TlsContext> ServerContext() {
    static std::shared_ptr<const TlsContext> built = [] {
        Folder folder;
        WriteSelfSigned(folder.Path());
        TlsSettings settings;
        settings.certificate = folder.Path() + "/cert.pem";
        settings.key = folder.Path() + "/key.pem";
        std::string error;
        size_t line = 0;
        return TlsContext::Build(settings, error, line);
    }();
    return built;
}

// Two ends of one loopback TCP connection: [0] accepted, [1] connected.
// Both blocking; a test makes its end non-blocking as it needs.
inline bool ConnectedPair(int (&fds)[2]) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return false;
    }
    fds[1] = ::socket(AF_INET, SOCK_STREAM, 0);
    bool connected = ::connect(fds[1], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    fds[0] = connected ? ::accept(listener, nullptr, nullptr) : -1;
    ::close(listener);
    int one = 1;
    ::setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fds[0] >= 0;
}

inline void MakeNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// An OpenSSL client over memory BIOs; what it would send is taken with
// Outgoing and what the server sent is given with Incoming.
class Client {
public:
    Client() : context_(SSL_CTX_new(TLS_client_method())) {
        ssl_ = SSL_new(context_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }

    // As far as it goes without more from the server; true once done.
    bool Handshake() {
        return SSL_do_handshake(ssl_) == 1;
    }
    // One record of text.
    void Write(const std::string& text) {
        SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    }
    void CloseNotify() {
        SSL_shutdown(ssl_);
    }
    // Everything the client has to send, and no more.
    std::string Outgoing() {
        std::string bytes;
        char chunk[4096];
        int got = 0;
        while ((got = BIO_read(out_, chunk, sizeof chunk)) > 0) bytes.append(chunk, got);
        return bytes;
    }
    void Incoming(const char* data, size_t length) {
        BIO_write(in_, data, static_cast<int>(length));
    }
    // What the server's records carried, as far as they have come.
    std::string Read() {
        std::string text;
        char chunk[4096];
        int got = 0;
        while ((got = SSL_read(ssl_, chunk, sizeof chunk)) > 0) text.append(chunk, got);
        return text;
    }

private:
    SSL_CTX* context_;
    SSL* ssl_;
    BIO* in_;
    BIO* out_;
};

// Every byte of bytes onto fd, a blocking socket.
inline bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

// What fd holds now, without waiting.
inline std::string Drain(int fd) {
    std::string bytes;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) bytes.append(chunk, got);
    return bytes;
}

}  // namespace tlspeer
