#include "plvk-host/net/tls_files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "plvk-host/base/error_text.h"

namespace plvk {

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "an unknown kind of file";
}

std::string TooLarge(const std::string& size) {
    return "too large: " + size + " bytes, over the " + std::to_string(MostTlsFileBytes >> 20) +
           " MiB a certificate or key file may take";
}

// Why the opened file may not be read, or empty with its size in size.
std::string StatusProblem(int fd, TlsFileKind kind, size_t& size) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return "cannot read: " + ErrorText(errno);
    if (!S_ISREG(status.st_mode))
        return std::string("is ") + KindOf(status.st_mode) + ", not a regular file";
    if (kind == TlsFileKind::PrivateKey && (status.st_mode & 077) != 0) {
        char mode[8];
        (void)std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
        return std::string("group or others have access (mode ") + mode +
               "); a private key must be its owner's alone (chmod 600)";
    }
    if (static_cast<uintmax_t>(status.st_size) > MostTlsFileBytes)
        return TooLarge(std::to_string(status.st_size));
    size = static_cast<size_t>(status.st_size);
    return {};
}

// All of fd, read straight into text, up to the limit: a file that grows
// past it while it is read is refused as well. A byte beyond the size fstat
// gave shows whether it grew.
std::string WholeFile(int fd, size_t size, std::string& text) {
    text.assign(size + 1, '\0');
    size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            if (got > MostTlsFileBytes)
                return TooLarge("more than " + std::to_string(MostTlsFileBytes));
            text.resize(std::min(2 * got, MostTlsFileBytes + 1));
        }
        ssize_t count = ::read(fd, text.data() + got, text.size() - got);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return "cannot read: " + ErrorText(errno);
        if (count == 0) break;
        got += static_cast<size_t>(count);
    }
    text.resize(got);
    return {};
}

}  // namespace

std::string ReadTlsFile(const std::string& path, TlsFileKind kind, std::string& text) {
    // Nonblocking, so that a FIFO cannot hold the open; a regular file ignores it.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return "cannot open: " + ErrorText(errno);
    size_t size = 0;
    std::string problem = StatusProblem(fd, kind, size);
    if (problem.empty()) problem = WholeFile(fd, size, text);
    ::close(fd);
    if (problem.empty()) return {};
    // What was read of a key is wiped, not only given back.
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    return problem;
}

}  // namespace plvk
