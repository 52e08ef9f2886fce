// The simulated appliance's teardown: every process inside, the partner
// and the holder, then the namespaces, loop devices, the disk recorder and
// the work directory.
#include <signal.h>

#include <chrono>
#include <thread>

#include "appliance/appliance_impl.h"
#include "host/processes.h"

namespace applsim {

void Appliance::Impl::Teardown() noexcept
{
    try {
        // The PID namespace's first process going takes every process of
        // the appliance with it; the rest of the mount namespace's own
        // (children of ours that joined it) are killed one by one.
        if (init > 0) (void)::kill(init, SIGKILL);
        if (partner > 0) {
            (void)::kill(partner, SIGKILL);
            (void)detail::WaitPid(partner);
            partner = -1;
        }
        if (!mntNs.empty()) detail::KillNamespace(mntNs, holder);
        for (pid_t p : started) {
            (void)::kill(p, SIGKILL);
            (void)detail::WaitPid(p);
        }
        started.clear();
        holderChild.Stop(3000);
        holder = -1;
        // Our handles keep the namespaces (and so the mounts) alive.
        rootFd.reset();
        mntNsFd.reset();
        ipcNsFd.reset();
        utsNsFd.reset();
        netNsFd.reset();
        pidNsFd.reset();
        if (!work.empty()) {
            // The loop devices clear themselves once the last mount is gone.
            for (int i = 0; i < 500 && !detail::LoopsUnder(work).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            detail::DetachLoopsUnder(work);
            StopRecorder();
            detail::RemoveHostTree(work);
        }
    } catch (...) {
    }
}

}  // namespace applsim
