// Module and SIM supervision: driver wait, repower of an undetected module,
// the signal checker, SIM switching on failure.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/platform/board.h"
#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/nvram.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "redial/daemon.h"

namespace {
// Positions in the word list of a module from at_wmstring. The words are key names: present, good,
// status and state are nvtmp keys, while the limit, wait, mode and selection are nvram settings.
constexpr int kWordPresent = 6;
constexpr int kWordSimGood = 20;
constexpr int kWordStatus = 21;
constexpr int kWordSimState = 22;
constexpr int kWordUndetLimit = 50;
constexpr int kWordFailWait = 51;
constexpr int kWordSimMode = 52;
constexpr int kWordSimSel = 53;
constexpr int kLineSimSelect = 12;

unsigned long wait_of(const char* const* w)
{
    // A negative setting becomes 0; cast to unsigned it would be a wait that never ends.
    int v = nvram_int(w[kWordFailWait]);
    return v > 0 ? static_cast<unsigned long>(v) : 0;
}
}  // namespace

// Cuts the module's power for 3 s and gives it 3 s to start, which holds up the calling pass. The
// signal checker is stopped before the driver is unloaded. Clearing the present word makes
// mo_check look for the device again, and mo_check restarts the checker once the word is back.
void reset_wirmo(redial_daemon& d, int m)
{
    if (check_action()) {
        logmsg_always(4, "Action nothing to do...");
        return;
    }
    nvtmp_unset(at_wmstring(m - 1)[kWordPresent]);
    redial_run("stopservice", "checksignal");
    rmmod_3GControlDevice();
    int line = m == 1 ? 6 : 7;
    io_set(line, 0);
    redial_sleep(d, 3);
    io_set(line, 1);
    redial_sleep(d, 3);
}

// Returns 0 when nothing was done, else nonzero after asking for a repower. State 2 means SIM 1
// and state 3 means SIM 2; since is when the failure began.
int redial_switchsim(redial_daemon& d, int m, unsigned long since, int verbose)
{
    const char* const* w = at_wmstring(m - 1);
    int state = nvtmp_int(w[kWordSimState]);
    unsigned long wait = wait_of(w);
    unsigned long elapsed = redial_now(d) - since;
    // No known SIM is in use, so there is nothing to switch: the module is only repowered after
    // the wait, and the stored state stays as it is.
    if (state != 2 && state != 3) {
        if (elapsed <= wait) return 0;
        logmsg(4, "Repower MO for M%d-SIM%d fail!", m, 1);
        reset_wirmo(d, m);
        return 2;
    }
    int in_use = state == 3 ? 2 : 1;
    int new_state;
    // Mode "0" keeps to the selected SIM. With selection 2 and state 2, SIM 1 is in use, so the
    // change to state 3 happens at once, without the wait. If the right SIM is in use already, the
    // wait applies and the module is repowered with the same state.
    if (nvram_match(w[kWordSimMode], "0")) {
        int sel = nvram_int(w[kWordSimSel]);
        int sel_sim = sel == 1 ? 1 : 2;
        if (sel_sim != in_use) {
            new_state = sel == 1 ? 2 : 3;
            logmsg(5, "Transfer to M%d-SIM%d for SINGLE!", m, sel);
        } else {
            if (verbose) logmsg(5, "Use M%d-SIM%d in M-SINGLE!", m, in_use);
            if (elapsed <= wait) return 0;
            new_state = state;
        }
    } else {
        if (elapsed <= wait) {
            if (verbose) logmsg(5, "Use M%d-SIM%d in M-BACKUP!", m, in_use);
            return 0;
        }
        // In backup mode each expired wait moves to the other SIM, so repeated failures alternate
        // between them.
        new_state = state == 3 ? 2 : 3;
        logmsg(5, "Transfer to M%d-SIM%d for BACKUP!", m, new_state == 3 ? 2 : 1);
    }
    char text[8];
    std::snprintf(text, sizeof text, "%d", new_state);
    nvtmp_set(w[kWordSimState], text);
    // The select line is set before the repower, so the module starts with the new SIM already
    // chosen.
    io_set(kLineSimSelect, new_state);
    logmsg(4, "Repower MO for M%d-SIM%d fail!", m, in_use);
    reset_wirmo(d, m);
    return new_state;
}

// First looks after the module's presence, then, if the present word is set and a link uses the
// module, after its SIM.
void mo_check(redial_daemon& d, int m)
{
    if (m < 1 || m > 2) return;
    const char* const* w = at_wmstring(m - 1);
    unsigned long wait = wait_of(w);
    unsigned int limit = static_cast<unsigned int>(nvram_int(w[kWordUndetLimit]));
    unsigned long& modulefail = d.modulefail[m - 1];
    if (nvtmp_int(w[kWordPresent]) == 0) {
        int dev = d.get_ctrl_device(m - 1);
        // Only -1 keeps the wait going. It is at most 60 reads with a sleep of 1 s after each, so
        // this can block the pass for a minute.
        for (int tries = 0; dev == -1 && tries < 60; ++tries) {
            logmsg(6, "(M%d)Wating for loading...", m);
            redial_sleep(d, 1);
            if (tries < 59) dev = d.get_ctrl_device(m - 1);
        }
        unsigned long now = redial_now(d);
        if (dev >= 0) {
            modulefail = 0;
            if (d.restore_3g) {
                // Cleared first, so the protocols are read again only once after a module appears.
                d.restore_3g = 0;
                redial_read_protos(d);
                logmsg(6, "(M%d)Update proto", m);
            }
        } else if (modulefail == 0) {
            // The first miss starts the timer and repowers at once. The timer is not restarted by
            // later repowers, so it measures the whole absence for the reboot limit.
            modulefail = now;
            logmsg(4, "(M%d)Repower for undetected", m);
            reset_wirmo(d, m);
        } else {
            unsigned long elapsed = now - modulefail;
            // A limit of 0 turns the reboot off. With 600, warnings start after 360 s, one at 400
            // s announces 200 s left, and the reboot is requested past 600 s.
            if (limit != 0) {
                if (elapsed > limit) {
                    char reason[48];
                    std::snprintf(reason, sizeof reason, "Reboot: (M%d)Undetected", m);
                    reboot_request(reason);
                } else if (elapsed > static_cast<unsigned long>(limit) * 6 / 10) {
                    logmsg(4, "(M%d)Reboot after %lu seconds while MO undetected!", m, limit - elapsed);
                }
            }
            if (elapsed > wait) {
                logmsg(4, "(M%d)Repower for undetected", m);
                reset_wirmo(d, m);
            }
        }
        // Time without a module must not count as SIM failure.
        d.global_simfail[m - 1] = 0;
    }
    if (nvtmp_int(w[kWordPresent]) == 0) return;
    if (pidof("checksignal") <= 0) redial_run("startservice_f", "checksignal");
    if (d.links[0].modem != m && d.links[1].modem != m) return;
    if (nvtmp_int(w[kWordSimGood]) != 0) {
        // The good mark is used up here, so it has to be set anew before a later pass can take the
        // SIM as working.
        nvtmp_unset(w[kWordSimGood]);
        d.global_simfail[m - 1] = 0;
        return;
    }
    unsigned long now = redial_now(d);
    // The first pass without the mark only starts the timer; redial_switchsim judges the elapsed
    // time from the next pass on.
    if (d.global_simfail[m - 1] == 0) {
        d.global_simfail[m - 1] = now;
    } else if (redial_switchsim(d, m, d.global_simfail[m - 1], 0)) {
        logmsg(4, "(M%d)SIM FAIL reset", m);
        // The clock is read again because the repower sleeps for seconds, and the next wait should
        // start after it.
        d.global_simfail[m - 1] = redial_now(d);
        nvtmp_unset(w[kWordStatus]);
        d.links[0].simfail_since = 0;
        d.links[1].simfail_since = 0;
    }
}
