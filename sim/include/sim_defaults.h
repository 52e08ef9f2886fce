// What a simulated appliance and its sample patch hold when a description
// leaves them alone. The simulator builds from these, so a test that asks
// for them here meets exactly what the appliance holds.
#ifndef APPLSIM_SIM_DEFAULTS_H
#define APPLSIM_SIM_DEFAULTS_H

#include <cctype>
#include <map>
#include <string>

namespace applsim {

// A value of a key-value map in a description (ApplianceDesc, PatchDesc)
// that removes the key, or the file, instead of setting it.
inline const char kAbsent[] = "<absent>";

// Where the update service keeps the patch, and the tool's name there.
inline const char kDefaultPatchDir[] = "/volume1/upd@te";
inline const char kToolName[] = "updater";

// The model the appliance reports ("/proc/sys/kernel/vexa_hw_version").
inline const char kDefaultModel[] = "VX1821";

// The installed system's VERSION ("/etc.defaults/VERSION").
inline const char kDefaultMajorVersion[] = "6";
inline const char kDefaultMinorVersion[] = "2";
inline const char kDefaultBuildNumber[] = "25556";
constexpr int kDefaultBuild = 25556;
inline std::map<std::string, std::string> DefaultVersion()
{
    return {{"majorversion", kDefaultMajorVersion},
            {"minorversion", kDefaultMinorVersion},
            {"productversion", "6.2.4"},
            {"buildphase", "GM"},
            {"buildnumber", kDefaultBuildNumber},
            {"smallfixnumber", "0"},
            {"builddate", "2023/06/01"},
            {"buildtime", "12:00:00"}};
}

// "/etc.defaults/vexainfo.conf" besides "unique" and "supportraid", which
// follow the model.
inline const char kDefaultCompanyTitle[] = "Vexa";

// "unique" of "/etc.defaults/vexainfo.conf" for a model: the platform and
// the model in lower case ("vexa_x86_64_vx1821" for the default model).
inline std::string UniqueForModel(const std::string &model)
{
    std::string unique = "vexa_x86_64_";
    for (char c : model) unique += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return unique;
}

// Kernel values under /proc/sys/kernel besides the model and the host name.
inline std::map<std::string, std::string> DefaultKernelValues()
{
    return {{"vexa_serial", "2040PCN012345\n"},
            {"vexa_custom_serial", ""},
            {"vexa_mac_addresses", "0011329a4b01\n0011329a4b02\n"},
            {"vexa_internal_netif_num", "2\n"}};
}

// "/sys/class/dmi/id/bios_version".
inline const char kDefaultBiosVersion[] = "VXB012\n";

// The installed boot partition's files besides its kernel and ramdisk.
inline const char kInstalledGrubCksum[] = "# boot loader checksums of the installed system\n";
inline const char kInstalledVendor[] = "vendor data\n";

// The factory partition's boot-loader files (besides its kernel and
// ramdisk, which are the installed ones).
inline std::map<std::string, std::string> DefaultFactoryFiles()
{
    return {{"GRUB_VER", "GRUB_VERSION=\"2\"\n"},
            {"EFI/boot/VexaBootLoader.conf", "timeout 3\ndefault 0\n"},
            {"EFI/boot/grub.conf", "menuentry \"Orvane\" {\n}\n"}};
}

// The sample patch's texts.
inline const char kPatchGrubCksum[] = "# boot loader checksums of the update\n";
inline const char kPatchGrubConf[] =
    "menuentry \"Orvane\" {\n  linux /zImage\n  initrd /rd.gz\n}\n";
inline const char kPatchBootLoaderConf[] = "timeout 3\ndefault 0\nversion 3\n";
inline const char kPatchGrubVer[] = "GRUB_VERSION=\"3\"\n";
inline const char kPatchVender[] = "vendor data of the update\n";
inline const char kPatchRootReadme[] = "root file system of the update\n";
// "texts/enu/strings" of the sample patch.
inline std::map<std::string, std::string> DefaultPatchStrings()
{
    return {
        {"vmm_incompatible_upgrade_suggest", "Stop the virtual machine cluster before the update."},
        {"not_enough_version", "Update to %s first."},
        {"full_volume_desc", "A volume is nearly full."},
        {"ldap_with_twn_desc", "The LDAP server does not run on a high-availability pair."},
        {"not_supported_pkg_for_twn", "These packages do not run on a high-availability pair: %s."},
        {"block_new_orvane_dr_desc", "Disaster recovery blocks the update."},
        {"incompatible_desc", "These packages will be stopped:"},
        {"never_support_desc", "These packages are no longer supported:"},
        {"update_to_quire3", "Update CellBook after the system."},
        {"update_to_quire3_and_replace_cloud", "Update CellBook and replace its cloud connector."},
        {"vmm_will_enter_incompatible_after_update_desc",
         "The cluster will run mixed versions after the update."}};
}

}  // namespace applsim

#endif  // APPLSIM_SIM_DEFAULTS_H
