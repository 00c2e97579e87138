// Runs a program where the kernel refuses io_uring, as a seccomp filter of a
// container or a service manager does: io_uring_setup fails with EPERM.
// PLVK_HOST_IO is dropped, so that the program's configuration decides.
//   plvk-test-no-uring PROGRAM [ARGUMENT...]
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned Arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned Arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr unsigned Arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

bool RefuseUring() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: plvk-test-no-uring PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (!RefuseUring()) {
        std::fprintf(stderr, "plvk-test-no-uring: seccomp: %s\n", std::strerror(errno));
        return 1;
    }
    ::unsetenv("PLVK_HOST_IO");
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "plvk-test-no-uring: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
}
