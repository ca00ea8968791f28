// Initialising and clearing the history files.
#include <cstdlib>

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "flow/daemon.h"

// Starts an empty history whose ring holds one entry, days[1], as both oldest and current. The
// file is written first: when that fails, the function returns before the period's flags and the
// limit action are undone, although the record in memory is already reset.
int flow_edisk_init(flow_daemon& d, flow_modem& m)
{
    m.record = flow_record{};
    m.record.first = 1;
    m.record.current = 1;
    m.record.days[1].time = static_cast<uint32_t>(flow_wall(d));
    uint8_t image[FLOW_RECORD_SIZE];
    flow_record_encode(m.record, image);
    if (flow_edisk_write(m.path.c_str(), image, FLOW_RECORD_SIZE) < 1) {
        logmsg(3, "M%d edisk init wd err", m.index + 1);
        return -1;
    }
    flow_simst_init(d, m.index + 1, 1);
    flow_simst_init(d, m.index + 1, 2);
    // Besides restoring the settings the limit action changed, this makes the commit that covers
    // the flags removed just above; flow_simst_init itself commits nothing.
    flow_dataunlock(d);
    logmsg(6, "M%d edisk init success", m.index + 1);
    return 0;
}

// flow_check_limits takes a flag that is present as "already done this period", so removing the
// flags lets the warning and the limit action run again. The range check matters because
// flow_wmstring masks its indexes: modem 3 would become index 2 & 1 = 0 and hit modem 1's keys.
void flow_simst_init(flow_daemon& d, int modem, int sim)
{
    if (modem < 1 || modem > 2 || sim < 1 || sim > 2) return;
    const auto& keys = flow_wmstring(d, modem - 1, sim - 1);
    nvram_unset(keys[FLOW_KEY_LIMIT_LOCK]);
    nvram_unset(keys[FLOW_KEY_SMS_SEND]);
    nvram_unset(keys[FLOW_KEY_DATA]);
    logmsg(6, "M%d-SIM%d state init", modem, sim);
}

int flow_edisk_simclear(flow_daemon& d)
{
    int x = nvram_int("flow_clear_moidx");
    int y = nvram_int("flow_clear_simidx");
    // flow_pass calls this every pass; without a valid pair of numbers there is no request and
    // nothing is touched.
    if (x < 1 || x > 2 || y < 1 || y > 2) return 0;
    flow_simst_init(d, x, y);
    flow_modem& m = d.mo_flow[x - 1];
    uint8_t image[FLOW_RECORD_SIZE] = {};
    if (flow_edisk_read(m.path.c_str(), image, FLOW_RECORD_SIZE) < 0) {
        logmsg(3, "M%d-SIM%d edisk clear rd err", x, y);
        return -1;
    }
    flow_record scratch = flow_record_decode(image);
    // Covers days[0] as well, since the folded days count towards the period total. The time
    // stamps, the ring indexes and the other SIM's words stay.
    for (auto& e : scratch.days) {
        flow_sent_word(e, y - 1) = 0;
        flow_recv_word(e, y - 1) = 0;
    }
    flow_record_encode(scratch, image);
    if (flow_edisk_write(m.path.c_str(), image, FLOW_RECORD_SIZE) < 1) {
        logmsg(3, "M%d-SIM%d edisk wr err", x, y);
        return -1;
    }
    // The running image forgets the SIM too, so a save before the restart
    // cannot write the cleared history back.
    for (auto& e : m.record.days) {
        flow_sent_word(e, y - 1) = 0;
        flow_recv_word(e, y - 1) = 0;
    }
    // The next sample writes reading plus day offset into today's entry, so an offset left here
    // would bring the cleared bytes back.
    m.day_rx[y - 1] = flow_value{};
    m.day_tx[y - 1] = flow_value{};
    if (d.prev_modem == x && d.prev_sim == y) {
        // The SIM being counted starts again from the next reading.
        d.store_cur_flow_base = true;
        d.prev_rx = d.prev_tx = d.cur_rx = d.cur_tx = flow_value{};
    }
    // Reached only after the file was rewritten; a failed read or write returns earlier and leaves
    // the request for the next pass.
    nvram_unset("flow_clear_moidx");
    nvram_unset("flow_clear_simidx");
    const char* argv[] = {"startstop_f", "bincust", nullptr};
    _eval(argv);
    logmsg(6, "M%d-SIM%d edisk clear success", x, y);
    return 0;
}
