#pragma once
// The mount side of the test network: a private mount view in which the network's own
// configuration files stand in /etc, without writing to the machine's /etc. Every
// operation works on the calling process's mount namespace, which must be its own.
#include <span>
#include <string>

namespace testnet {

struct EtcFile {
    std::string name;  // e.g. "hosts", a plain name within the directory
    std::string text;  // its whole content
};

// Makes every mount of this mount namespace private, also where "/" is no mount point (a
// chroot): there it steps out through step_out (an existing directory below "/") to the
// namespace's root and back. Empty on success, else what failed (errno tells why).
std::string MakeMountsPrivate(const std::string& step_out);

// Shows files in directory etc, whether they exist there or not (a symbolic link is replaced,
// not followed), writing nothing to it: an overlay on etc whose upper layer lives on a
// tmpfs mounted on scratch (an existing empty directory, unmounted again before returning);
// without overlays, bind mounts over the files that exist. Empty on success, else what failed
// (errno tells why).
std::string ShowEtcFiles(const std::string& etc, const std::string& scratch, std::span<const EtcFile> files);

}  // namespace testnet
