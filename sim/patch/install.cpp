// A patch put into an appliance: built on this machine, then copied in with
// its files' modes, its scripts made recording stand-ins.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "appliance/appliance_impl.h"
#include "patch/patch.h"

namespace applsim {

void Appliance::InstallPatch(const std::string &dir,
                             const std::map<std::string, std::string> &version)
{
    PatchDesc patch;
    patch.version = version;
    InstallPatchDesc(dir, patch);
}

void Appliance::InstallPatchDesc(const std::string &dir, const PatchDesc &patch)
{
    static std::atomic<unsigned> count{0};
    unsigned n = count++;
    std::string stage = impl_->work + "/stage/patch" + std::to_string(n);
    std::map<std::string, std::string> system = impl_->versionKeys;
    auto unique = impl_->defaultsConfKeys.find("unique");
    if (unique != impl_->defaultsConfKeys.end()) system["unique"] = unique->second;
    impl_->MakeDirs(dir, 0755);
    std::string canonical = impl_->Canonical(dir);
    std::vector<std::string> names = detail::BuildPatch(stage, system, patch, canonical, 1000 + n);
    // Files keep their modes (the patch's programs are executable).
    auto copy = [&](const std::string &from, const std::string &to, const struct stat &st) {
        if (S_ISDIR(st.st_mode))
            impl_->MakeDirs(to, st.st_mode & 07777);
        else
            impl_->CopyIntoAppliance(from, to, st.st_mode & 07777);
        return true;
    };
    for (const std::string &name : names) {
        const std::string from = stage + "/patch/" + name, to = canonical + "/" + name;
        struct stat st;
        if (::lstat(from.c_str(), &st) != 0) detail::FailErrno("cannot stat " + from);
        copy(from, to, st);
        if (S_ISDIR(st.st_mode))
            detail::WalkTree(from, [&](const std::string &rel, const struct stat &entry) {
                return copy(from + rel, to + rel, entry);
            });
    }
    // The patch's scripts are recording stand-ins (their script already lies
    // in the patch, listed in its checksum list).
    for (const char *script : {"updater_manutil", "uboot_do_upd.sh", "H2OFFT-Lx64"})
        if (std::find(names.begin(), names.end(), script) != names.end())
            impl_->standins.insert(canonical + "/" + script);
    detail::RemoveHostTree(stage);
}

}  // namespace applsim
