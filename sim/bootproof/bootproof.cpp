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
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "appliance.h"
#include "host/host.h"

namespace applsim {

namespace {

const char kQemu[] = "qemu-system-x86_64";
const char kBusybox[] = "/bin/busybox";
const char kMarker[] = "APPLSIM-BOOT: ";
const char kRefusedMarker[] = "APPLSIM-BOOT-REFUSED: ";
const char kKernelMarker[] = "APPLSIM-BOOT-KERNEL: ";
const char kKernelLogMarker[] = "APPLSIM-BOOT-KERNEL-LOG: ";
const char kPanic[] = "Kernel panic - not syncing: ";
const int kBootSeconds = 120;

// The virtual machine, looked up in PATH like any program of this machine;
// "" when there is none.
std::string QemuPath()
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        std::string full = (dir.empty() ? "." : dir) + "/" + kQemu;
        if (::access(full.c_str(), X_OK) == 0) return full;
        at = end + 1;
    }
    return "";
}

// Whether the file is an x86 boot image that a boot loader would start: the
// Linux boot header ("HdrS" at 0x202) and the setup sectors it announces.
// What is not (an empty or a few bytes' file, as a copy cut short at its
// start leaves it) is not given to the virtual machine, which would refuse
// it the way it refuses anything else it cannot do.
bool BootImage(const std::string &kernel)
{
    if (kernel.size() < 0x206 || kernel.compare(0x202, 4, "HdrS") != 0) return false;
    unsigned setupSects = static_cast<unsigned char>(kernel[0x1f1]);
    if (setupSects == 0) setupSects = 4;
    return kernel.size() > (setupSects + 1) * 512;
}

// The rest of the console line that starts after `marker`; "" without one.
std::string LineAfter(const std::string &console, const char *marker)
{
    size_t at = console.find(marker);
    if (at == std::string::npos) return "";
    at += std::strlen(marker);
    size_t end = console.find_first_of("\r\n", at);
    return console.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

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

// The virtual machine that boots `kernel` with `ramdisk`, killed at the
// time limit. no_timer_check: an emulated machine on a busy host can miss
// the kernel's early timer check, which then panics before anything of the
// set ran.
std::vector<std::string> MachineCommand(const std::string &kernel, const std::string &ramdisk)
{
    return {"timeout",
            "-s",
            "KILL",
            std::to_string(kBootSeconds),
            QemuPath(),
            "-kernel",
            kernel,
            "-initrd",
            ramdisk,
            "-append",
            "console=ttyS0 panic=-1 quiet no_timer_check",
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
            "none"};
}

}  // namespace

std::string Appliance::BootUnsupported()
{
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        if (QemuPath().empty())
            reason = "boot proof needs qemu-system-x86_64 in PATH (scripts/install-deps)";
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
        // The build's fetch left its reason beside the folder when it failed.
        std::string failed =
            detail::ReadHostFile(std::string(APPLSIM_BOOTPROOF_DIR) + "-fetch.failed");
        if (!reason.empty() && !failed.empty())
            reason += "; the fetch failed: " + failed.substr(0, failed.find('\n'));
    });
    return reason;
}

std::string Appliance::BootKernel(ImageSet set)
{
    std::string why = BootUnsupported();
    if (!why.empty()) detail::Fail(why);
    return detail::ReadHostFile(SetDir(set) + "/vmlinuz");
}

std::string Appliance::BootRelease(ImageSet set)
{
    return SetInfo(set, "release");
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
    // Init first says which kernel runs it. The set answers only once its
    // kernel has taken its module; otherwise init says so, with what insmod
    // was told and the kernel's own reason from its log.
    detail::WriteHostFile(root + "/init",
                          "#!/bin/busybox sh\n"
                          "/bin/busybox echo \"" +
                              std::string(kKernelMarker) +
                              "$(/bin/busybox uname -r)\"\n"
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
                              ": $err\"\n" + "  /bin/busybox echo \"" + kKernelLogMarker +
                              "${why#*] }\"\n"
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
    // A proof that cannot run is no verdict: callers skip on BootUnsupported.
    std::string why = BootUnsupported();
    if (!why.empty()) detail::Fail(why);
    BootResult result;
    if (!BootImage(kernel)) {
        result.why = "no boot image: " + std::to_string(kernel.size()) +
                     " bytes without the kernel's boot header";
        return result;
    }
    std::string dir = Scratch();
    detail::WriteHostFile(dir + "/kernel", kernel);
    detail::WriteHostFile(dir + "/ramdisk", ramdisk);
    RunResult r = detail::RunHost(MachineCommand(dir + "/kernel", dir + "/ramdisk"));
    detail::RemoveHostTree(dir);
    const std::string &console = r.out;
    auto tail = [](const std::string &text) {
        return text.size() > 600 ? text.substr(text.size() - 600) : text;
    };
    // The machine ends by itself once the guest powers off, panics (panic=-1
    // reboots at once) or resets: only then is the console a verdict. A
    // machine that did not start, crashed, or hung until the limit (whatever
    // it booted) says nothing about the set: the proof itself failed.
    if (r.exitStatus == 128 + 9)
        detail::Fail("boot proof: the virtual machine did not end within " +
                     std::to_string(kBootSeconds) + " s: " + tail(console) + r.err);
    if (r.exitStatus != 0)
        detail::Fail("boot proof: the virtual machine failed (exit " +
                     std::to_string(r.exitStatus) + "): " + tail(r.err) + tail(console));
    if (console.empty())
        detail::Fail("boot proof: the virtual machine ended without a word on its console: " +
                     tail(r.err));

    result.kernelRelease = LineAfter(console, kKernelMarker);
    result.panic = LineAfter(console, kPanic);
    if (console.find(kRefusedMarker) != std::string::npos) {
        result.moduleRefused = true;
        result.kernelLog = LineAfter(console, kKernelLogMarker);
        result.why = "kernel and ramdisk of different sets: the kernel " + result.kernelRelease +
                     " refused the ramdisk's module (" + LineAfter(console, kRefusedMarker) +
                     "); kernel: " + result.kernelLog;
        return result;
    }
    if (console.find(kMarker) != std::string::npos) {
        result.booted = true;
        result.line = LineAfter(console, kMarker);
        return result;
    }
    result.why =
        (!result.panic.empty()           ? "the kernel panicked: " + result.panic
         : !result.kernelRelease.empty() ? "the ramdisk's init stopped"
                                         : "the machine reset before the ramdisk's init ran") +
        ": " + tail(console);
    return result;
}

BootResult Appliance::BootPartition() const
{
    return Boot(PartitionFile("vexaboot2", "zImage"), PartitionFile("vexaboot2", "rd.gz"));
}

}  // namespace applsim
