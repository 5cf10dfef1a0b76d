#include "namespaces.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qo_test {

namespace {

std::string Failed(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Brings the namespace's loopback interface up (it starts down).
std::string LoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Failed("socket");
    struct ifreq req;
    std::memset(&req, 0, sizeof req);
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    if (ioctl(s, SIOCGIFFLAGS, &req) != 0) {
        why = Failed("SIOCGIFFLAGS lo");
    } else {
        req.ifr_flags = (short)(req.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(s, SIOCSIFFLAGS, &req) != 0) why = Failed("SIOCSIFFLAGS lo");
    }
    close(s);
    return why;
}

}  // namespace

std::string EnterPrivateNetwork() {
    static const std::string why = [] {
        if (unshare(CLONE_NEWNET) != 0)
            return "cannot make a private network namespace (" + Failed("unshare(CLONE_NEWNET)") + ")";
        std::string lo = LoopbackUp();
        return lo.empty() ? lo : "cannot bring lo up in the private network namespace (" + lo + ")";
    }();
    return why;
}

std::string EnterPrivateMounts() {
    static const std::string why = [] {
        if (unshare(CLONE_NEWNS) != 0)
            return "cannot make a private mount namespace (" + Failed("unshare(CLONE_NEWNS)") + ")";
        // Without this, mounts made here would still show in the parent.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "cannot make the mounts private (" + Failed("mount MS_PRIVATE") + ")";
        return std::string();
    }();
    return why;
}

std::string MountTmpfs(const std::string &dir, std::size_t bytes) {
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return Failed(("mount tmpfs on " + dir).c_str());
    return "";
}

std::string RemountReadOnly(const std::string &dir) {
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return Failed(("remount read-only " + dir).c_str());
    return "";
}

}  // namespace qo_test
