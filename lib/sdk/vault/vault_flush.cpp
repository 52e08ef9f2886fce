// Writing the vault: the 496 bytes sealed with the current machine key. The
// vault is the only copy of the key material, so it is never truncated in
// place: the sealed bytes go to a new file beside it on the boot partition,
// are synced, and only then replace the vault by a rename, whose directory is
// synced too. Any failure before the rename leaves the old vault as it was;
// once the rename is done the new vault is the vault, whatever the directory
// sync says.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vault_internal.h"

namespace {

constexpr mode_t kVaultMode = 0400;
constexpr int kNameAttempts = 16;
constexpr char kTmpDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kCchTmpSuffix = 6;

// Whether szName is a temporary file this writer makes: the vault's name, a
// dot, and six of kTmpDigits.
bool IsTemporaryName(const char *szName)
{
    const char *szVault = strrchr(VEXA_VAULT_PATH, '/') + 1;
    const size_t cchVault = strlen(szVault);
    if (strncmp(szName, szVault, cchVault) != 0 || szName[cchVault] != '.') return false;
    const char *szSuffix = szName + cchVault + 1;
    return strlen(szSuffix) == kCchTmpSuffix && strspn(szSuffix, kTmpDigits) == kCchTmpSuffix;
}

// A flush killed (or cut off by a power loss) after creating its temporary
// file leaves that file beside the vault, and nothing else ever removes it.
// The vault is only written under the boot lock, so no other flush can be
// using one now.
void RemoveLeftoverTemporaries()
{
    vlib::DirHolder dir(opendir(VEXA_VAULT_DIR));
    if (!dir.get()) return;
    while (const struct dirent *pEntry = readdir(dir.get())) {
        if (IsTemporaryName(pEntry->d_name)) (void)unlinkat(dirfd(dir.get()), pEntry->d_name, 0);
    }
}

// Creates a new file "Sone.9.XXXXXX" beside the vault (never an existing file
// or a link planted there) with synchronous writes. The descriptor, or -1
// with errno set; szTmp receives the name.
int CreateTemporary(char (&szTmp)[64])
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char szSuffix[kCchTmpSuffix + 1];
        for (size_t i = 0; i + 1 < sizeof(szSuffix); ++i)
            szSuffix[i] = kTmpDigits[randombytes_uniform(sizeof(kTmpDigits) - 1)];
        szSuffix[sizeof(szSuffix) - 1] = '\0';
        snprintf(szTmp, sizeof(szTmp), "%s.%s", VEXA_VAULT_PATH, szSuffix);
        int fd = open(szTmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_SYNC | O_CLOEXEC, kVaultMode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes the sealed vault to a synced temporary file and renames it over the
// vault. false after logging the failing step; the temporary file is gone.
bool ReplaceVault(const unsigned char *pSealed, size_t cbSealed)
{
    RemoveLeftoverTemporaries();
    char szTmp[64];
    int fd = CreateTemporary(szTmp);
    if (fd < 0) {
        VAULT_LOG(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
        return false;
    }

    const char *szStep = nullptr;
    ssize_t cb;
    do {
        cb = write(fd, pSealed, cbSealed);
    } while (cb < 0 && errno == EINTR);
    if (cb != (ssize_t)cbSealed) {
        // A short write sets no errno of its own: it means the space ran out.
        if (cb >= 0) errno = ENOSPC;
        szStep = "write";
    } else if (fsync(fd) != 0) {
        szStep = "fsync";
    }
    if (szStep) {
        int err = errno;
        (void)close(fd);
        (void)unlink(szTmp);
        VAULT_LOG(LOG_CRIT, "unable to flush the Vault (%s), %s", szStep, strerror(err));
        return false;
    }
    if (close(fd) != 0) {
        int err = errno;
        (void)unlink(szTmp);
        VAULT_LOG(LOG_CRIT, "unable to flush the Vault (close), %s", strerror(err));
        return false;
    }
    if (rename(szTmp, VEXA_VAULT_PATH) != 0) {
        int err = errno;
        (void)unlink(szTmp);
        VAULT_LOG(LOG_CRIT, "unable to flush the Vault (rename), %s", strerror(err));
        return false;
    }
    // The rename is durable only once the directory is. But the new vault is
    // in place already, and the old one is gone: reporting failure now would
    // make the caller treat a rewritten vault as the old one (and keep what
    // only the old one needed) for good.
    vlib::FdHolder dirFd(open(VEXA_VAULT_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0 || fsync(dirFd.get()) != 0) {
        VAULT_LOG(LOG_ERR, "the Vault is replaced, but its directory cannot be synced (%s), %s",
                  dirFd.get() < 0 ? "open" : "fsync", strerror(errno));
    }
    return true;
}

}  // namespace

bool VEXAVaultFlush(const void *pBuf, size_t cbBuf)
{
    if (!pBuf || cbBuf != VEXA_VAULT_DATA_SIZE) return false;

    VaultSecrets secrets;
    if (!VEXAIVaultSecrets(false, "fail to get key", &secrets)) return false;
    unsigned char rgSealed[VEXA_VAULT_FILE_SIZE];
    if (crypto_secretbox_easy(rgSealed, static_cast<const unsigned char *>(pBuf), cbBuf, secrets.nonce.get(),
                              secrets.key.get()) != 0) {
        VAULT_LOG(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return false;
    }
    return ReplaceVault(rgSealed, sizeof(rgSealed));
}
