// The private /etc of the test network, in scratch mount namespaces of the test's own: the
// files appear whether they existed or not, and nothing reaches the directory underneath or
// another namespace, also from inside a chroot.
#include "tests/netns/private_etc.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Opens a report that means the test could not run here, as opposed to a failed check. InNamespace
// tells the two apart by this prefix.
constexpr std::string_view SkipMark = "SKIP: ";

// A file that cannot be opened gives a marker that matches none of the expected texts, so a
// missing file fails the comparison. An empty file gives an empty string.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<unreadable>";
}

bool Write(const std::string& path, std::string_view text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// A mounted file system has a device number of its own, so the path and its parent differ. A path
// that cannot be examined counts as no mount point.
bool IsMountPoint(const std::string& path) {
    struct stat self{};
    struct stat parent{};
    return ::stat(path.c_str(), &self) == 0 && ::stat((path + "/..").c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
}

// Gives -1 for a directory that cannot be opened, so a test for zero entries also fails when the
// directory is gone.
int Entries(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Adds one for each name except the two that every directory lists for itself and its
        // parent.
        count += std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..";
    }
    ::closedir(dir);
    return count;
}

// Runs body in a child process in a new, private mount namespace; its report ("" when all
// held, else what did not, or SkipMark and why) comes back through a pipe.
std::string InScratchNamespace(const std::function<std::string()>& body) {
    std::array<int, 2> pipe{};
    if (::pipe(pipe.data()) != 0) {
        return "pipe failed";
    }
    // The namespace is changed in a child, so the test process keeps its own and can look at the
    // directory from outside afterwards.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string report;
        // The new namespace comes first, and then its mounts are made private. A copied namespace
        // keeps the sharing of the old one, so without the second step mounts made in the body
        // could reach the machine.
        if (::unshare(CLONE_NEWNS) != 0) {
            report = std::string(SkipMark) + "no mount namespace: " + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            report = std::string(SkipMark) + "cannot make / private: " + std::strerror(errno);
        } else {
            report = body();
        }
        // If this write fails the child has no other way to say so, hence the result is dropped.
        [[maybe_unused]] const ssize_t n = ::write(pipe[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string report;
    std::array<char, 4096> buffer{};
    // Ends when no write end is open any more, which is why the parent closed its own first.
    // Reading before waitpid keeps a long report from blocking the child on a full pipe.
    for (ssize_t n; (n = ::read(pipe[0], buffer.data(), buffer.size())) > 0;) {
        report.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    // A failed fork is tested first, since waitpid with -1 would wait for any child.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Added to the report, so a child that died before writing anything does not pass as an
        // empty, good report.
        report += " (the child did not end well)";
    }
    return report;
}

// Gives each test a fresh directory and turns the child's report into the test's result.
class PrivateEtc : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to make a mount namespace; run scripts/run-tests as root to include it";
        }
        std::string pattern = ::testing::TempDir() + "private_etc.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set only once the directory exists. TearDown takes an empty value to mean there is
        // nothing to remove, as after a skip.
        base_ = pattern;
    }
    void TearDown() override {
        if (!base_.empty()) {
            ASSERT_EQ(std::system(("rm -rf '" + base_ + "'").c_str()), 0);
        }
    }
    // A skip here returns from this helper and not from the test, so the checks that follow the
    // call still run. They hold then too, as nothing was mounted.
    void InNamespace(const std::function<std::string()>& body) {
        const std::string report = InScratchNamespace(body);
        if (report.starts_with(SkipMark)) {
            GTEST_SKIP() << report;
        }
        EXPECT_EQ(report, "");
    }
    std::string base_;
};

// A minimal root: no hosts file, resolv.conf a symbolic link to elsewhere.
TEST_F(PrivateEtc, FilesAppearWhetherTheyExistedOrNotAndTheDirectoryStaysAsItWas) {
    const std::string etc = base_ + "/etc";
    const std::string scratch = base_ + "/scratch";
    ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
    ASSERT_TRUE(Write(etc + "/nsswitch.conf", "hosts: files\n"));
    ASSERT_TRUE(Write(etc + "/passwd", "kept\n"));
    ASSERT_TRUE(Write(base_ + "/elsewhere", "linked\n"));
    // The target is relative to the link's own directory, so it leads to the file just written in
    // base_.
    ASSERT_EQ(::symlink("../elsewhere", (etc + "/resolv.conf").c_str()), 0);

    // One file for each starting state: hosts does not exist, nsswitch.conf is a plain file,
    // resolv.conf is a link.
    const std::array<testnet::EtcFile, 3> files = {{
        {"hosts", "10.0.0.1 testserver\n"},
        {"nsswitch.conf", "hosts: files dns\n"},
        {"resolv.conf", "nameserver 10.0.0.53\n"},
    }};
    InNamespace([&] {
        // An empty string means success; otherwise it says what failed, and errno is added for the
        // reason.
        const std::string failed = testnet::ShowEtcFiles(etc, scratch, files);
        if (!failed.empty()) {
            return failed + ": " + std::strerror(errno);
        }
        // Collects every failed check, since the child can hand back just this one string.
        std::string report;
        for (const testnet::EtcFile& file : files) {
            if (Read(etc + '/' + file.name) != file.text) {
                report += file.name + " shows " + Read(etc + '/' + file.name) + "; ";
            }
        }
        struct stat link{};
        // lstat looks at the entry itself. Read follows links and would show the right text even
        // if the link were still in place.
        if (::lstat((etc + "/resolv.conf").c_str(), &link) != 0 || !S_ISREG(link.st_mode)) {
            report += "resolv.conf is no plain file; ";
        }
        if (Read(etc + "/passwd") != "kept\n") {
            report += "the other files are gone; ";
        }
        if (Read(base_ + "/elsewhere") != "linked\n") {
            report += "the link's target was written; ";
        }
        // The scratch directory may be used on the way but must be unmounted and empty at the end.
        if (IsMountPoint(scratch) || Entries(scratch) != 0) {
            report += "the scratch mount is left; ";
        }
        return report;
    });

    // Outside that namespace, the directory is as it was.
    struct stat hosts{};
    // The hosts file was visible inside the namespace and must not exist out here.
    EXPECT_NE(::lstat((etc + "/hosts").c_str(), &hosts), 0);
    EXPECT_EQ(Read(etc + "/nsswitch.conf"), "hosts: files\n");
    // readlink adds no final null. The zeroed array and the size less one provide it; the 12 is
    // the length of "../elsewhere".
    std::array<char, 64> target{};
    EXPECT_EQ(::readlink((etc + "/resolv.conf").c_str(), target.data(), target.size() - 1), 12);
    EXPECT_EQ(std::string(target.data()), "../elsewhere");
    EXPECT_EQ(Read(base_ + "/elsewhere"), "linked\n");
    EXPECT_EQ(Entries(scratch), 0);
    // The three entries made at the start: nsswitch.conf, passwd and resolv.conf.
    EXPECT_EQ(Entries(etc), 3);
}

// Inside a chroot "/" is no mount point; a mount made there must still not propagate to a
// peer namespace. Without MakeMountsPrivate it does, which shows the fixture can tell.
TEST_F(PrivateEtc, MountsMadeInAChrootStayInItsNamespace) {
    // The return type is spelled out because the body returns both strings and a plain literal.
    InNamespace([&]() -> std::string {
        // A shared mount of this scratch namespace stands for the machine's shared root.
        if (::mount("shared", base_.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::mount(nullptr, base_.c_str(), nullptr, MS_SHARED, nullptr) != 0) {
            return std::string("set up the shared mount: ") + std::strerror(errno);
        }
        // An ordinary directory inside the shared mount, so that after the chroot "/" is not a
        // mount point.
        const std::string root = base_ + "/root";
        if (::mkdir(root.c_str(), 0755) != 0 || ::mkdir((root + "/step").c_str(), 0755) != 0 ||
            ::mkdir((root + "/probe").c_str(), 0755) != 0) {
            return "make the chroot";
        }
        std::string report;
        // The first pass leaves the mounts shared and has to show propagation; only then does its
        // absence in the second pass mean anything.
        for (const bool made_private : {false, true}) {
            // A child for each pass, because the parent must stay outside the chroot and in the
            // peer namespace to look for the mount.
            const pid_t child = ::fork();
            if (child == 0) {
                // A namespace of its own, in a chroot, as the launcher finds itself.
                if (::unshare(CLONE_NEWNS) != 0 || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
                    ::_exit(10);
                }
                if (made_private && !testnet::MakeMountsPrivate("/step").empty()) {
                    ::_exit(11);
                }
                // Still in the chroot afterwards, with "/" where it was.
                struct stat step{};
                if (::stat("/step", &step) != 0 || ::stat("/probe", &step) != 0) {
                    ::_exit(12);
                }
                ::_exit(::mount("probe", "/probe", "tmpfs", 0, "mode=0755") == 0 ? 0 : 13);
            }
            int status = 0;
            if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                // The number names the step: 10 for the namespace or chroot, 11 for
                // MakeMountsPrivate, 12 for a lost path, 13 for the probe mount.
                report += "the chroot step failed (" + std::to_string(WEXITSTATUS(status)) + "); ";
                continue;
            }
            // Seen from the parent's namespace. The child's own mount went with the child, so one
            // found here is a propagated copy; it is detached so that the next pass starts without
            // it.
            const bool propagated = IsMountPoint(root + "/probe");
            if (propagated) {
                ::umount2((root + "/probe").c_str(), MNT_DETACH);
            }
            // The two should differ: propagated without the call, not propagated with it. Equal
            // values are wrong in either pass, and the message says which.
            if (propagated == made_private) {
                report += made_private ? "a mount propagated despite MakeMountsPrivate; "
                                       : "the fixture shows no propagation to tell from; ";
            }
        }
        ::umount2(base_.c_str(), MNT_DETACH);
        return report;
    });
}

}  // namespace
