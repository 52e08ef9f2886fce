// The factory partition and the BIOS: the late steps of an update, each
// also usable on its own (-f, -b).
#ifndef UPDATER_MEDIA_MEDIA_H
#define UPDATER_MEDIA_MEDIA_H


// ---- factory partition ----

// Patch and factory-side file names.
#define UPDT_BOOT_LOADER_CONF "VexaBootLoader.conf"
#define UPDT_GRUB_VER_FILE "GRUB_VER"
#define UPDT_PATCH_CKSUM_LIST "checksum.vexa"
#define UPDT_FACTORY_EFI_DIR "EFI/boot/"

// One attempt: writes the patch's boot loader configuration into the
// factory partition's "EFI/boot/" when the versions (or an old build) ask
// for it. 0 when the partition holds the right configuration afterwards or
// nothing could be examined; -1 on failure. Leaves the partition locked.
int UPDTFactoryGrubUpdate(void);
// Up to five attempts of UPDTFactoryGrubUpdate. 0, or the last attempt's
// negative result.
int UPDTFactoryUpdate(void);

// Group update: the patch's kernel, ramdisk and grub.conf onto the factory
// partition, up to five attempts. 0 or -1.
int UPDTSpecialFactoryUpdate(void);

// ---- BIOS ----

#define UPDT_BIOS_IMAGE "bios.ROM"
#define UPDT_BIOS_FLASH_TOOL "H2OFFT-Lx64"
#define UPDT_BIOS_FLASH_CONF "platform.ini"
#define UPDT_BIOS_PREBUILT_DRIVER "phy_alloc_0803_x64_3_10_35.ko"
#define UPDT_BIOS_DRIVER "phy_alloc_0803_x64.ko"
#define UPDT_BIOS_DRIVER_NAME "phy_alloc"
#define UPDT_BIOS_VERSION_FILE "/sys/class/dmi/id/bios_version"

// The BIOS version number (0 to 100) from the fourth character of the first
// line of the DMI version file; -1 when it cannot be read or is out of range.
int UPDTBiosVersionGet(void);
// Flashes the patch's BIOS image (the working directory is the patch). 0
// when flashed, when there is no image or when the model needs no update; -1
// on any failure. The driver is unloaded on every path.
int UPDTBiosUpdate(void);
// UPDTBiosUpdate with the kernel release given (null: it could not be
// learnt), which decides whether the prebuilt driver of the patch is used.
int UPDTBiosUpdateOnRelease(const char *szRelease);

#endif  // UPDATER_MEDIA_MEDIA_H
