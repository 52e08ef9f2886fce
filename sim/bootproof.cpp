// The boot proof: the kernel and ramdisk that a boot partition holds are
// booted in a virtual machine, as the appliance would boot them. The kernel
// is a real one (fetched by scripts/fetch-boot-kernel into the build tree);
// the ramdisk is a small busybox initramfs whose init prints one line naming
// its image set and powers off.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "appliance_impl.h"

namespace applsim {

namespace {

const char kKernel[] = APPLSIM_BOOTPROOF_DIR "/vmlinuz";
const char kQemu[] = "/usr/bin/qemu-system-x86_64";
const char kBusybox[] = "/bin/busybox";
const char kMarker[] = "APPLSIM-BOOT: ";

// A scratch directory of this process under the work base.
std::string Scratch() {
    static std::atomic<unsigned> count{0};
    std::string dir = Appliance::WorkBase() + "/boot-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
    detail::RemoveHostTree(dir);
    detail::MakeHostDirs(dir, 0700);
    return dir;
}

}  // namespace

std::string Appliance::BootUnsupported() {
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        if (::access(kQemu, X_OK) != 0) reason = "boot proof needs qemu-system-x86 (scripts/install-deps)";
        else if (::access(kBusybox, X_OK) != 0) reason = "boot proof needs busybox-static (scripts/install-deps)";
        else if (::access("/usr/bin/cpio", X_OK) != 0) reason = "boot proof needs cpio (scripts/install-deps)";
        else if (::access(kKernel, R_OK) != 0)
            reason = std::string("boot proof needs a kernel at ") + kKernel + " (scripts/fetch-boot-kernel)";
    });
    return reason;
}

std::string Appliance::BootKernel() {
    std::string why = BootUnsupported();
    if (!why.empty()) detail::Fail(why);
    return detail::ReadHostFile(kKernel);
}

std::string Appliance::BootRamdisk(const std::string &label) {
    std::string why = BootUnsupported();
    if (!why.empty()) detail::Fail(why);
    if (label.find_first_of("\"\\$`\n") != std::string::npos) detail::Fail("a boot label is plain text");
    std::string dir = Scratch(), root = dir + "/root";
    for (const char *d : {"/bin", "/dev", "/proc"}) detail::MakeHostDirs(root + d);
    detail::WriteHostFile(root + "/bin/busybox", detail::ReadHostFile(kBusybox), 0755);
    // Without a console node the kernel has nowhere to send init's output.
    if (::mknod((root + "/dev/console").c_str(), S_IFCHR | 0600, makedev(5, 1)) != 0)
        detail::FailErrno("mknod console");
    detail::WriteHostFile(root + "/init",
                          "#!/bin/busybox sh\n/bin/busybox echo \"" + std::string(kMarker) + label +
                              "\"\n/bin/busybox poweroff -f\n",
                          0755);
    RunResult r = detail::RunHost(
        {"/bin/sh", "-c", "cd \"$1\" && find . | cpio -o -H newc 2>/dev/null | gzip -9", "sh", root});
    detail::RemoveHostTree(dir);
    if (r.exitStatus != 0 || r.out.empty()) detail::Fail("cannot build the boot ramdisk: " + r.err);
    return r.out;
}

BootResult Appliance::Boot(const std::string &kernel, const std::string &ramdisk) {
    BootResult result;
    std::string why = BootUnsupported();
    if (!why.empty()) {
        result.why = why;
        return result;
    }
    std::string dir = Scratch();
    detail::WriteHostFile(dir + "/kernel", kernel);
    detail::WriteHostFile(dir + "/ramdisk", ramdisk);
    RunResult r = detail::RunHost({"timeout", "-s", "KILL", "120", kQemu, "-kernel", dir + "/kernel", "-initrd",
                                   dir + "/ramdisk", "-append", "console=ttyS0 panic=-1 quiet", "-m", "256",
                                   "-nographic", "-no-reboot", "-nic", "none", "-monitor", "none", "-serial",
                                   "stdio", "-display", "none"});
    detail::RemoveHostTree(dir);
    size_t at = r.out.find(kMarker);
    if (at != std::string::npos) {
        size_t end = r.out.find_first_of("\r\n", at);
        result.booted = true;
        result.line = r.out.substr(at + std::strlen(kMarker), end == std::string::npos ? std::string::npos
                                                                                        : end - at - std::strlen(kMarker));
        return result;
    }
    std::string console = r.out.size() > 600 ? r.out.substr(r.out.size() - 600) : r.out;
    result.why = (r.exitStatus == 128 + 9 ? "no end within 120 s" : "did not boot (exit " + std::to_string(r.exitStatus) + ")") +
                 std::string(": ") + console + r.err;
    return result;
}

BootResult Appliance::BootPartition() const {
    return Boot(PartitionFile("vexaboot2", "zImage"), PartitionFile("vexaboot2", "rd.gz"));
}

}  // namespace applsim
