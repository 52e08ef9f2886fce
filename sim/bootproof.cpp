// The boot proof: the kernel and ramdisk that a boot partition holds are
// booted in a virtual machine, as the appliance would boot them. The old and
// the new image set each have a real kernel of their own, two versions of one
// kernel package (fetched by scripts/fetch-boot-kernel into the build tree);
// each set's ramdisk is a small busybox initramfs whose init loads a module
// built for its set's kernel, prints one line naming its image set and
// powers off. A kernel refuses a module built for another version, so a
// kernel and ramdisk of different sets say that they would not come up,
// instead of passing for a whole set.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "appliance_impl.h"

namespace applsim {

namespace {

const char kQemu[] = "/usr/bin/qemu-system-x86_64";
const char kBusybox[] = "/bin/busybox";
const char kMarker[] = "APPLSIM-BOOT: ";
const char kRefusedMarker[] = "APPLSIM-BOOT-REFUSED: ";

// Where a set's files are: vmlinuz, module.ko and info (key=value lines:
// package, version, release, module).
std::string SetDir(ImageSet set)
{
    return std::string(APPLSIM_BOOTPROOF_DIR) + (set == ImageSet::kOld ? "/old" : "/new");
}

// One value of a set's info file; "" when missing.
std::string SetInfo(ImageSet set, const std::string &key)
{
    std::string text = detail::ReadHostFile(SetDir(set) + "/info");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
        at = end + 1;
    }
    return "";
}

// Text that goes into the ramdisk's init script between double quotes.
bool PlainText(const std::string &text)
{
    return !text.empty() && text.find_first_of("\"\\$`\n'") == std::string::npos;
}

// A scratch directory of this process under the work base.
std::string Scratch()
{
    static std::atomic<unsigned> count{0};
    std::string dir = Appliance::WorkBase() + "/boot-" + std::to_string(::getpid()) + "-" +
                      std::to_string(count++);
    detail::RemoveHostTree(dir);
    detail::MakeHostDirs(dir, 0700);
    return dir;
}

}  // namespace

std::string Appliance::BootUnsupported()
{
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        if (::access(kQemu, X_OK) != 0)
            reason = "boot proof needs qemu-system-x86 (scripts/install-deps)";
        else if (::access(kBusybox, X_OK) != 0)
            reason = "boot proof needs busybox-static (scripts/install-deps)";
        else if (::access("/usr/bin/cpio", X_OK) != 0)
            reason = "boot proof needs cpio (scripts/install-deps)";
        else
            for (ImageSet set : {ImageSet::kOld, ImageSet::kNew})
                for (const char *file : {"/vmlinuz", "/module.ko", "/info"})
                    if (reason.empty() && ::access((SetDir(set) + file).c_str(), R_OK) != 0)
                        reason = "boot proof needs the old and the new set's kernels in " +
                                 std::string(APPLSIM_BOOTPROOF_DIR) +
                                 " (scripts/fetch-boot-kernel)";
    });
    return reason;
}

std::string Appliance::BootKernel(ImageSet set)
{
    std::string why = BootUnsupported();
    if (!why.empty()) detail::Fail(why);
    return detail::ReadHostFile(SetDir(set) + "/vmlinuz");
}

std::string Appliance::BootRamdisk(const std::string &label, ImageSet set)
{
    std::string why = BootUnsupported();
    if (!why.empty()) detail::Fail(why);
    if (label.find_first_of("\"\\$`\n") != std::string::npos)
        detail::Fail("a boot label is plain text");
    std::string module = SetInfo(set, "module"), release = SetInfo(set, "release");
    if (!PlainText(module) || !PlainText(release))
        detail::Fail("unreadable " + SetDir(set) + "/info");
    std::string dir = Scratch(), root = dir + "/root";
    for (const char *d : {"/bin", "/dev", "/proc", "/lib/modules"}) detail::MakeHostDirs(root + d);
    detail::WriteHostFile(root + "/bin/busybox", detail::ReadHostFile(kBusybox), 0755);
    detail::WriteHostFile(root + "/lib/modules/" + module + ".ko",
                          detail::ReadHostFile(SetDir(set) + "/module.ko"));
    // Without a console node the kernel has nowhere to send init's output.
    if (::mknod((root + "/dev/console").c_str(), S_IFCHR | 0600, makedev(5, 1)) != 0)
        detail::FailErrno("mknod console");
    // The set answers only once its kernel has taken its module; otherwise
    // init says so, with the kernel's own reason from its log.
    detail::WriteHostFile(
        root + "/init",
        "#!/bin/busybox sh\n"
        "if err=$(/bin/busybox insmod /lib/modules/" +
            module +
            ".ko 2>&1); then\n"
            "  /bin/busybox echo \"" +
            std::string(kMarker) + label +
            "\"\n"
            "else\n"
            "  why=$(/bin/busybox dmesg | /bin/busybox grep '" +
            module +
            ":' | /bin/busybox tail -n 1)\n"
            "  /bin/busybox echo \"" +
            std::string(kRefusedMarker) + module + " built for " + release +
            " does not load into $(/bin/busybox uname -r): $err; kernel: ${why#*] }\"\n"
            "fi\n"
            "/bin/busybox poweroff -f\n",
        0755);
    RunResult r = detail::RunHost({"/bin/sh", "-c",
                                   "cd \"$1\" && find . | cpio -o -H newc 2>/dev/null | gzip -9",
                                   "sh", root});
    detail::RemoveHostTree(dir);
    if (r.exitStatus != 0 || r.out.empty()) detail::Fail("cannot build the boot ramdisk: " + r.err);
    return r.out;
}

BootResult Appliance::Boot(const std::string &kernel, const std::string &ramdisk)
{
    BootResult result;
    std::string why = BootUnsupported();
    if (!why.empty()) {
        result.why = why;
        return result;
    }
    std::string dir = Scratch();
    detail::WriteHostFile(dir + "/kernel", kernel);
    detail::WriteHostFile(dir + "/ramdisk", ramdisk);
    RunResult r = detail::RunHost({"timeout",
                                   "-s",
                                   "KILL",
                                   "120",
                                   kQemu,
                                   "-kernel",
                                   dir + "/kernel",
                                   "-initrd",
                                   dir + "/ramdisk",
                                   "-append",
                                   "console=ttyS0 panic=-1 quiet",
                                   "-m",
                                   "256",
                                   "-nographic",
                                   "-no-reboot",
                                   "-nic",
                                   "none",
                                   "-monitor",
                                   "none",
                                   "-serial",
                                   "stdio",
                                   "-display",
                                   "none"});
    detail::RemoveHostTree(dir);
    // What the ramdisk's init said: the line after its marker.
    auto said = [&r](size_t at, size_t skip) {
        size_t end = r.out.find_first_of("\r\n", at);
        return r.out.substr(at + skip,
                            end == std::string::npos ? std::string::npos : end - at - skip);
    };
    size_t refused = r.out.find(kRefusedMarker);
    if (refused != std::string::npos) {
        result.moduleRefused = true;
        result.why =
            "kernel and ramdisk of different sets, the kernel refused the ramdisk's module: " +
            said(refused, std::strlen(kRefusedMarker));
        return result;
    }
    size_t at = r.out.find(kMarker);
    if (at != std::string::npos) {
        result.booted = true;
        result.line = said(at, std::strlen(kMarker));
        return result;
    }
    std::string console = r.out.size() > 600 ? r.out.substr(r.out.size() - 600) : r.out;
    result.why =
        (r.exitStatus == 128 + 9 ? "no end within 120 s"
                                 : "did not boot (exit " + std::to_string(r.exitStatus) + ")") +
        std::string(": ") + console + r.err;
    return result;
}

BootResult Appliance::BootPartition() const
{
    return Boot(PartitionFile("vexaboot2", "zImage"), PartitionFile("vexaboot2", "rd.gz"));
}

}  // namespace applsim
