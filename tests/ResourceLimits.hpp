#pragma once
// Running a test process out of descriptors or threads. Meant for a child
// process (a death test), whose limits cannot disturb the other tests.
#include "tests/ProcessCounts.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

namespace testlimits {

// Lowers the descriptor limit a little above what is open, then takes every
// descriptor left; `giveBack` (or the destructor) closes them and restores the limit.
class DescriptorsTaken {
public:
    DescriptorsTaken() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = testcounts::openDescriptors() + 32;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
    ~DescriptorsTaken() { giveBack(); }
    void giveBack() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }

private:
    rlimit old_{};
    std::vector<int> fds_;
};

// Makes every later thread creation of this process fail: as root the limit
// holds only once the process has become an ordinary user. Gives the old limit
// back in `restore` (the hard limit stays, so it can be raised again). False
// when threads can still be made.
inline bool refuseNewThreads(rlimit& restore) {
    ::getrlimit(RLIMIT_NPROC, &restore);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
    rlimit none = restore;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
    try {
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        return true;
    }
    return false;
}

} // namespace testlimits
