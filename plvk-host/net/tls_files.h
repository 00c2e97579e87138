// The certificate, key and client CA files a TLS context is built from. Each
// is opened once, checked on the descriptor it was opened as, and read whole
// into memory, so that what was checked is what loads, and nothing standing
// at the path (a FIFO, a device, a file of gigabytes) can hold the loop that
// reads it. A symbolic link is followed, as the systemd credentials folder
// and a certificate tool's live/ folder need; what it leads to must be a
// regular file like any other.
#pragma once

#include <cstddef>
#include <string>

namespace plvk {

// A chain or a CA bundle takes some KiB; a file over this is refused.
inline constexpr size_t MostTlsFileBytes = size_t{4} << 20;

enum class TlsFileKind {
    Certificate,
    // Refused unless only its owner may access it, as sshd asks of its host
    // keys.
    PrivateKey,
};

// The reason the file at path cannot be used, or empty with all of it in
// text.
std::string ReadTlsFile(const std::string& path, TlsFileKind kind, std::string& text);

}  // namespace plvk
