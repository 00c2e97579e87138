// The TLS context from real files made here with OpenSSL: each file is read
// once and whole, what stands at a path is judged on the descriptor that
// read it, and every refusal names its file with a reason an operator can
// act on. A FIFO at a key's path never holds the build, even when it is put
// there between one look and the next.
#include "plvk-host/net/tls_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plvk-host/net/tls_files.h"

using namespace plvk;

namespace {

using namespace std::chrono_literals;

struct Pem {
    std::string certificate;
    std::string key;
    std::string encryptedKey;
};

std::string BioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

// A self-signed P-256 certificate for name and its key, plain and encrypted.
Pem SelfSigned(const char* name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(certificate, subject);
    X509_sign(certificate, key, EVP_sha256());
    Pem pem;
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    pem.certificate = BioText(out);
    out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    pem.key = BioText(out);
    out = BIO_new(BIO_s_mem());
    char passphrase[] = "secret";
    PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, passphrase);
    pem.encryptedKey = BioText(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return pem;
}

struct Built {
    bool inTime = false;
    bool made = false;
    std::string error;
    size_t line = 0;
};

// Build on a thread of its own, given a few seconds. A build still waiting
// then is let go by a writer opening each FIFO it may be stuck on, so that
// the test fails rather than hangs.
Built BuildWithin(const TlsSettings& settings, const std::vector<std::string>& fifos) {
    Built built;
    std::atomic<bool> done{false};
    std::thread build([&] {
        built.made = TlsContext::Build(settings, built.error, built.line) != nullptr;
        done = true;
    });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    built.inTime = done;
    while (!done) {
        for (const std::string& fifo : fifos) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(10ms);
    }
    build.join();
    return built;
}

class TlsContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/plvk-tls-context-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        server_ = SelfSigned("server");
        other_ = SelfSigned("other");
        Write("server.pem", server_.certificate);
        Write("server.key", server_.key);
        Write("ca.pem", other_.certificate);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
    }

    std::string File(const std::string& name) const {
        return dir_ + "/" + name;
    }
    void Write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
        std::ofstream(File(name), std::ios::binary) << text;
        ::chmod(File(name).c_str(), mode);
    }
    TlsSettings Settings(const std::string& certificate, const std::string& key,
                         const std::string& clientCa = {}) const {
        TlsSettings settings;
        settings.certificate = File(certificate);
        settings.key = File(key);
        settings.clientCa = clientCa.empty() ? "" : File(clientCa);
        settings.certificateLine = 8;
        settings.keyLine = 9;
        settings.clientCaLine = 10;
        return settings;
    }

    std::string dir_;
    Pem server_;
    Pem other_;
};

TEST_F(TlsContextTest, AFileThatCannotServeIsRefusedWithItsLineAndAReasonToActOn) {
    ASSERT_EQ(::mkfifo(File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(File("folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("fifo", File("to-fifo").c_str()), 0);
    ASSERT_EQ(::symlink("nothing", File("dangling").c_str()), 0);
    Write("empty", "");
    Write("text", "not PEM at all\n");
    Write("certificate-only.key", server_.certificate);
    Write("encrypted.key", server_.encryptedKey);
    Write("other.key", other_.key);
    Write("readable.key", server_.key, 0640);
    // Sparse: refused on its size, before a byte is read.
    Write("huge", "");
    ASSERT_EQ(::truncate(File("huge").c_str(), MostTlsFileBytes + 1), 0);
    const std::string tooLarge =
        "too large: 4194305 bytes, over the 4 MiB a certificate or key file may take";
    struct Row {
        const char* name;
        TlsSettings settings;
        const char* item;  // the item named first, or null when it loads
        std::string file;
        size_t line;
        std::string reason;
    } rows[] = {
        {"a sound pair", Settings("server.pem", "server.key"), nullptr, "", 0, ""},
        {"an empty key", Settings("server.pem", "empty"), "key", "empty", 9,
         "empty: no PEM private key in it"},
        {"a key file with a certificate only", Settings("server.pem", "certificate-only.key"),
         "key", "certificate-only.key", 9, "no PEM private key in it"},
        {"an encrypted key", Settings("server.pem", "encrypted.key"), "key", "encrypted.key", 9,
         "encrypted; the host needs it unencrypted (openssl pkey -in FILE -out FILE)"},
        {"a key of another certificate", Settings("server.pem", "other.key"), "key", "other.key", 9,
         "does not match the certificate " + File("server.pem")},
        {"a key its group may read", Settings("server.pem", "readable.key"), "key", "readable.key",
         9,
         "group or others have access (mode 0640); a private key must be its owner's alone "
         "(chmod 600)"},
        {"a key that is a FIFO", Settings("server.pem", "fifo"), "key", "fifo", 9,
         "is a FIFO, not a regular file"},
        {"a key linked to a FIFO", Settings("server.pem", "to-fifo"), "key", "to-fifo", 9,
         "is a FIFO, not a regular file"},
        {"a key that is a directory", Settings("server.pem", "folder"), "key", "folder", 9,
         "is a directory, not a regular file"},
        {"a key linked to nothing", Settings("server.pem", "dangling"), "key", "dangling", 9,
         "cannot open: No such file or directory"},
        {"a key over the limit", Settings("server.pem", "huge"), "key", "huge", 9, tooLarge},
        {"a certificate over the limit", Settings("huge", "server.key"), "certificate", "huge", 8,
         tooLarge},
        {"an empty certificate", Settings("empty", "server.key"), "certificate", "empty", 8,
         "empty: no PEM certificate in it"},
        {"a certificate file of text", Settings("text", "server.key"), "certificate", "text", 8,
         "no PEM certificate in it"},
        {"a certificate that is a FIFO", Settings("fifo", "server.key"), "certificate", "fifo", 8,
         "is a FIFO, not a regular file"},
        {"a client CA of text", Settings("server.pem", "server.key", "text"), "client-ca", "text",
         10, "no PEM certificate in it"},
        {"an empty client CA", Settings("server.pem", "server.key", "empty"), "client-ca", "empty",
         10, "empty: no PEM certificate in it"},
        {"a client CA linked to a FIFO", Settings("server.pem", "server.key", "to-fifo"),
         "client-ca", "to-fifo", 10, "is a FIFO, not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Built built = BuildWithin(row.settings, {File("fifo")});
        EXPECT_TRUE(built.inTime);
        if (row.item == nullptr) {
            EXPECT_TRUE(built.made) << built.error;
            continue;
        }
        EXPECT_FALSE(built.made);
        EXPECT_EQ(built.error,
                  std::string("[TLS] ") + row.item + " " + File(row.file) + ": " + row.reason);
        EXPECT_EQ(built.line, row.line);
    }
    // A device is judged by its kind before its mode.
    TlsSettings device = Settings("server.pem", "server.key");
    device.key = "/dev/null";
    Built built = BuildWithin(device, {});
    EXPECT_EQ(built.error, "[TLS] key /dev/null: is a character device, not a regular file");
}

// Systemd's credentials folder and a certificate tool's live/ folder give
// links; the file they lead to is what loads.
TEST_F(TlsContextTest, TheChainAndTheClientCaLoadFromOneReadEachThroughLinks) {
    ASSERT_EQ(::mkdir(File("archive").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(File("live").c_str(), 0700), 0);
    Write("archive/chain1.pem", server_.certificate + other_.certificate);
    Write("archive/key1.pem", server_.key);
    ASSERT_EQ(::symlink("../archive/chain1.pem", File("live/chain.pem").c_str()), 0);
    ASSERT_EQ(::symlink("../archive/key1.pem", File("live/key.pem").c_str()), 0);
    // One subject named to clients, however often the file holds it.
    Write("ca.pem", other_.certificate + other_.certificate + server_.certificate);
    std::string error;
    size_t line = 0;
    std::shared_ptr<const TlsContext> context =
        TlsContext::Build(Settings("live/chain.pem", "live/key.pem", "ca.pem"), error, line);
    ASSERT_TRUE(context) << error;
    STACK_OF(X509)* chain = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs(context->Native(), &chain), 1);
    EXPECT_EQ(sk_X509_num(chain), 1);
    EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(context->Native())), 2);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context->Native()),
              SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

// A key path that turns from a regular file to a FIFO and back, as fast as
// renames go, while the context is built again and again: the key is judged
// on the descriptor it is read from, so a build either loads the key or
// refuses the FIFO, and none waits for a writer.
TEST_F(TlsContextTest, AKeyPathRacedToAFifoNeverHoldsTheBuild) {
    // Both stay reachable under names of their own, so that a build stuck
    // on the FIFO can be let go.
    ASSERT_EQ(::mkfifo(File("key.fifo").c_str(), 0600), 0);
    Write("key.real", server_.key);
    std::atomic<bool> racing{true};
    std::thread racer([&] {
        std::string spare = File("key.next");
        std::string key = File("server.key");
        while (racing) {
            for (const char* name : {"key.fifo", "key.real"}) {
                (void)::link(File(name).c_str(), spare.c_str());
                (void)::rename(spare.c_str(), key.c_str());
            }
        }
    });
    const std::string refusal = "[TLS] key " + File("server.key") + ": ";
    int loaded = 0;
    int refused = 0;
    std::string failure;
    auto until = std::chrono::steady_clock::now() + 500ms;
    while (failure.empty() && std::chrono::steady_clock::now() < until) {
        Built built = BuildWithin(Settings("server.pem", "server.key"), {File("key.fifo")});
        if (!built.inTime) {
            failure = "stuck on the FIFO after " + std::to_string(loaded + refused) + " builds";
        } else if (built.made) {
            ++loaded;
        } else if (built.error.rfind(refusal, 0) != 0 ||
                   !built.error.ends_with("not a regular file")) {
            failure = built.error;
        } else {
            ++refused;
        }
    }
    racing = false;
    racer.join();
    EXPECT_EQ(failure, "");
    std::printf("%d builds loaded the key, %d refused the FIFO\n", loaded, refused);
}

// All of the file whatever its size, up to the limit and not a byte over.
TEST(TlsFilesTest, AFileIsReadWholeUpToTheLimit) {
    char pattern[] = "/tmp/plvk-tls-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/file.pem";
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                        MostTlsFileBytes, MostTlsFileBytes + 1}) {
        SCOPED_TRACE(size);
        std::string written(size, 'x');
        for (size_t at = 0; at < size; at += 4099) written[at] = static_cast<char>('a' + at % 26);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << written;
        std::string text = "left from before";
        std::string problem = ReadTlsFile(path, TlsFileKind::Certificate, text);
        if (size > MostTlsFileBytes) {
            EXPECT_EQ(problem.rfind("too large: ", 0), 0u) << problem;
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_EQ(problem, "");
        EXPECT_TRUE(text == written) << text.size();
    }
    std::filesystem::remove_all(pattern);
}

}  // namespace
