#include "tests/netns/private_etc.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testnet {

namespace {

constexpr int MaxClimbSteps = 4096;  // no path is this deep

bool WriteNewFile(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1) {
        return false;
    }
    bool written = true;
    while (!text.empty() && written) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        written = n > 0;
        if (written) {
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    const int saved = errno;
    const bool closed = ::close(fd) == 0;
    if (!written) {
        errno = saved;
    }
    return closed && written;
}

bool SameDirectory(const char* a, const char* b) {
    struct stat first{};
    struct stat second{};
    return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::string Fail(std::string what) {
    // The caller reads errno after this returns; building the text must not change it.
    const int saved = errno;
    std::string text = std::move(what);
    errno = saved;
    return text;
}

std::string ShowByBinding(const std::string& etc, const std::string& scratch, std::span<const EtcFile> files) {
    for (const EtcFile& file : files) {
        const std::string source = scratch + '/' + file.name;
        const std::string target = etc + '/' + file.name;
        if (!WriteNewFile(source, file.text)) {
            return Fail("write " + source);
        }
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == -1) {
            return Fail("bind over " + target + " (no overlay filesystem here, so it must exist)");
        }
    }
    return {};
}

}  // namespace

std::string MakeMountsPrivate(const std::string& step_out) {
    // Without this, mounts made later would propagate back into the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        return {};
    }
    if (errno != EINVAL) {
        return Fail("make the mounts private");
    }
    // "/" is no mount point, so this is a chroot. Its mounts still propagate through the
    // mount that holds it, whose root lies above ours: moving our root below the current
    // directory lets ".." climb to the namespace's root, which is a mount point.
    const int back = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (back == -1) {
        return Fail("open /");
    }
    std::string failed;
    if (::chdir("/") == -1 || ::chroot(step_out.c_str()) == -1) {
        failed = Fail("step out through " + step_out);
    }
    for (int step = 0; failed.empty() && step < MaxClimbSteps && !SameDirectory(".", ".."); ++step) {
        if (::chdir("..") == -1) {
            failed = Fail("climb to the namespace's root");
        }
    }
    if (failed.empty() && ::mount(nullptr, ".", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        failed = Fail("make the mounts private from the namespace's root");
    }
    // Back into the chroot, whatever happened above.
    const int saved = errno;
    const bool returned = ::fchdir(back) == 0 && ::chroot(".") == 0 && ::chdir("/") == 0;
    ::close(back);
    errno = saved;
    if (!returned && failed.empty()) {
        return Fail("return to the chroot");
    }
    return failed;
}

std::string ShowEtcFiles(const std::string& etc, const std::string& scratch, std::span<const EtcFile> files) {
    if (::mount("testnet", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") == -1) {
        return Fail("mount a tmpfs on " + scratch);
    }
    const std::string upper = scratch + "/upper";
    const std::string work = scratch + "/work";
    std::string failed;
    if (::mkdir(upper.c_str(), 0755) == -1 || ::mkdir(work.c_str(), 0700) == -1) {
        failed = Fail("make the overlay's directories");
    }
    const std::string options = "lowerdir=" + etc + ",upperdir=" + upper + ",workdir=" + work;
    if (failed.empty()) {
        if (::mount("testnet", etc.c_str(), "overlay", 0, options.c_str()) == 0) {
            // Changes go to the upper layer only: unlinking leaves a whiteout there.
            for (const EtcFile& file : files) {
                const std::string path = etc + '/' + file.name;
                if (::unlink(path.c_str()) == -1 && errno != ENOENT) {
                    failed = Fail("remove " + path + " from the overlay");
                } else if (!WriteNewFile(path, file.text)) {
                    failed = Fail("write " + path + " in the overlay");
                }
                if (!failed.empty()) {
                    break;
                }
            }
        } else if (errno == ENODEV) {
            failed = ShowByBinding(etc, scratch, files);
        } else {
            failed = Fail("mount an overlay on " + etc);
        }
    }
    // The overlay and the bind mounts hold on to what they use; the scratch mount can go, so
    // that nothing is left on the directory once the namespace ends.
    const int saved = errno;
    const bool detached = ::umount2(scratch.c_str(), MNT_DETACH) == 0;
    errno = saved;
    if (!detached && failed.empty()) {
        return Fail("unmount " + scratch);
    }
    return failed;
}

}  // namespace testnet
