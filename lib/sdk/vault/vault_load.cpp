// Reading the vault: with the legacy machine key into the caller's buffer,
// or with the current key only to learn whether it is already rewrapped.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vault_internal.h"

bool VEXAIVaultReadSealed(unsigned char *pSealed, bool blLoud)
{
    int fd = open(VEXA_VAULT_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (blLoud) VAULT_LOG(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
        return false;
    }

    bool blOk = false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // nothing to add: the vault is closed below
    } else if (!S_ISREG(st.st_mode)) {
        if (blLoud) VAULT_LOG(LOG_CRIT, "invalid Vault: !S_ISREG");
    } else if (st.st_size != VEXA_VAULT_FILE_SIZE) {
        if (blLoud) VAULT_LOG(LOG_CRIT, "invalid Vault: st_size");
    } else {
        memset(pSealed, 0, VEXA_VAULT_FILE_SIZE);
        size_t cbDone = 0;
        while (cbDone < VEXA_VAULT_FILE_SIZE) {
            ssize_t cb = read(fd, pSealed + cbDone, VEXA_VAULT_FILE_SIZE - cbDone);
            if (cb < 0 && errno == EINTR) continue;
            if (cb <= 0) break;
            cbDone += (size_t)cb;
        }
        if (cbDone == VEXA_VAULT_FILE_SIZE)
            blOk = true;
        else
            VAULT_LOG(LOG_ERR, "unable to read the Vault");
    }

    if (close(fd) != 0) VAULT_LOG(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
    return blOk;
}

bool VEXAVaultLoadLegacy(void *pBuf, size_t cbBuf)
{
    if (!pBuf || cbBuf != VEXA_VAULT_DATA_SIZE) return false;

    VaultSecrets secrets;
    if (!VEXAIVaultSecrets(true, "fail to get legacy key", &secrets)) return false;
    unsigned char rgSealed[VEXA_VAULT_FILE_SIZE];
    if (!VEXAIVaultReadSealed(rgSealed, true)) return false;
    // The tag is checked before anything is decrypted into pBuf.
    if (crypto_secretbox_open_easy(static_cast<unsigned char *>(pBuf), rgSealed, sizeof(rgSealed),
                                   secrets.nonce.get(), secrets.key.get()) != 0) {
        VAULT_LOG(LOG_ERR, "fail to decrypt vault");
        return false;
    }
    return true;
}

bool VEXAVaultIsCurrent(void)
{
    VaultSecrets secrets;
    // The system's own wording, kept although this is the current key.
    if (!VEXAIVaultSecrets(false, "fail to get legacy key", &secrets)) return false;
    unsigned char rgSealed[VEXA_VAULT_FILE_SIZE];
    if (!VEXAIVaultReadSealed(rgSealed, false)) return false;
    // The plaintext is only opened to be discarded: guarded, wiped when freed.
    vlib::SodiumBufferHolder plain(VEXA_VAULT_DATA_SIZE);
    if (!plain.get()) return false;
    sodium_memzero(plain.get(), plain.size());
    return crypto_secretbox_open_easy(plain.get(), rgSealed, sizeof(rgSealed), secrets.nonce.get(),
                                      secrets.key.get()) == 0;
}
