// Appliance library: system facts and kernel values, volumes and file
// systems, boot partition access. Each section below belongs to one family of
// source files under lib/sdk/<family>/.
#ifndef VEXASDK_H
#define VEXASDK_H

#include "vexaha.h"
#include "vlibc.h"

// ---- system facts and serial numbers (conf/) ----

#define VEXA_SERIAL_KIND_SERIAL 0
#define VEXA_SERIAL_KIND_CUSTOM 1

int VLIBCConfSupportDualHead(void);
int VLIBCConfSystemDRRunning(void);
int VLIBCConfDefaultKeyIsYes(const char *szKey);
int VLIBCConfIsMinibay(void);
int VLIBCConfSupportRaid(void);
int VLIBCConfSupportUart2(void);
int VEXAInfoGetSerialNumber(char *szBuf, int cbBuf, int kind);
int VEXAGetSerial(char *szBuf, int cbBuf);
int VEXAGetCustomSerial(char *szBuf, int cbBuf);
int VEXAGlusterConfGet(const char *szKey, char *szBuf, int cbBuf);
int VEXAGlusterRoleGet(void);
int VEXAGlusterRoleCheck(int roleMask);
int VEXAGlusterHasRoleBit1(void);

// ---- volumes and file systems (volume/, fs/) ----

// ---- boot partition access (boot/, disk/) ----

#define VEXA_BOOT_SEM_KEY 0x09335808
#define VEXA_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define VEXA_BOOT_DEVICE "/dev/vexaboot2"
#define VEXA_FACTORY_DEVICE "/dev/vexaboot1"
#define VEXA_INSTALL_FLAG_PATH "/proc/sys/kernel/vexa_install_flag"

bool VEXABootSemGet(int *pSemId);
bool VEXABootSemWait(void);
bool VEXABootSemSignal(void);
int VEXABootMountDevice(const char *szDevice, const char *szMountPoint);
int VEXABootMount(const char *szDevice, int blUnlock);
int VEXABootPartitionUnlock(void);
int VEXABootPartitionLock(void);
int VEXAFactoryPartitionUnlock(void);
int VEXAFactoryPartitionLock(void);
int VEXADiskSysDevicePathGet(char *szDevPath, int cbDevPath);

#endif  // VEXASDK_H
