// tarnel-system-certificates CA_FILE PROGRAM [ARGUMENT...]
//
// Runs PROGRAM with the system certificate store of a machine that trusts
// exactly the certificates of CA_FILE (PEM): in a mount namespace of its own,
// /etc/ssl/certs is a fresh memory file system holding only
// ca-certificates.crt, a copy of CA_FILE. That is the file and the folder a
// program reads for the system's roots on Debian (OpenSSL's default paths,
// and Go's crypto/x509, which the sing-box runtime uses), so PROGRAM and
// every child it starts see the test's authority as the machine's own. The
// variables that would point a program elsewhere (SSL_CERT_FILE,
// SSL_CERT_DIR) are removed. The namespace, with its mount, ends with the
// last process in it: nothing is left behind, and the machine's own
// /etc/ssl/certs is never touched (the mount does not propagate).
//
// PROGRAM replaces this program (same process identifier). Exit 2 when it
// cannot be set up; needs root (CAP_SYS_ADMIN).

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kStore = "/etc/ssl/certs";

int fail(const char* what) {
    std::fprintf(stderr, "tarnel-system-certificates: %s: %s\n", what, std::strerror(errno));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tarnel-system-certificates CA_FILE PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    std::ifstream authority(argv[1], std::ios::binary);
    if (!authority.is_open()) return fail(argv[1]);
    std::ostringstream read;
    read << authority.rdbuf();
    const std::string certificates = read.str();
    if (certificates.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        std::fprintf(stderr, "tarnel-system-certificates: %s holds no PEM certificate\n", argv[1]);
        return 2;
    }
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare a mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make the mounts private");
    if (::mount("tarnel-system-certificates", kStore, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
        return fail("mount over /etc/ssl/certs");
    }
    {
        std::ofstream store(std::string(kStore) + "/ca-certificates.crt", std::ios::binary);
        store << certificates;
        store.close();
        if (!store) return fail("write /etc/ssl/certs/ca-certificates.crt");
    }
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    ::execv(argv[2], argv + 2);
    return fail(argv[2]);
}
