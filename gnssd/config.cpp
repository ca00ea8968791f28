/*
 * Turns the text settings in nvram and the volatile store into a gnss_config, replacing some
 * unusable values with defaults. gnss_config_mode must run first, because gnss_config_read looks
 * at the gps_en it stored to decide whether an NTRIP model applies. The two predicates at the end
 * combine mode and csmodel, and the rest of the daemon asks them for its NTRIP role.
 */
#include "gnssd/config.h"

#include "common/platform/modem.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"

#include <cstring>

namespace {

// The first size-1 characters of a setting.
template <size_t N>
void nv_text(char (&out)[N], const char* text)
{
    // strncpy writes no NUL when the text has N-1 characters or more, so the last byte is set by
    // hand.
    std::strncpy(out, text, N - 1);
    out[N - 1] = '\0';
}

}  // namespace

void gnss_config_mode(gnss_config* cfg)
{
    cfg->gps_en = nvram_int("gps_en");
    cfg->receiver_fitted = nvtmp_int("gpshas") == 1;
    switch (cfg->gps_en) {
    case 0: cfg->mode = GNSS_DISABLED; break;
    case 1: cfg->mode = cfg->receiver_fitted ? GNSS_REPORT : GNSS_DISABLED; break;
    case 2: cfg->mode = GNSS_NTRIP; break;
    // Every value but 0, 1 and 2 ends here, negative ones too.
    default: cfg->mode = GNSS_SERVE_ONLY; break;
    }
    const int proto = nvram_int("gps_priproto");
    cfg->receiver_type = proto == 0 ? 0 : proto == 1 ? 1 : 2;
}

void gnss_config_read(gnss_config* cfg)
{
    cfg->net = nvram_match("gps_net", "1");
    cfg->com = nvram_match("gps_com", "1");
    cfg->net_proto = nvram_match("gps_netproto", "0") ? GPS_PROTO_UDP : GPS_PROTO_TCP;
    nv_text(cfg->net_ip, nvram_safe_get("gps_netip"));
    cfg->net_port = nvram_int("gps_netport");

    static constexpr struct {
        const char* key;
        int bit;
    } kKeys[] = {
        {"gps_keyrmc", GPS_KEY_RMC}, {"gps_keygga", GPS_KEY_GGA}, {"gps_keyvtg", GPS_KEY_VTG},
        {"gps_keygsa", GPS_KEY_GSA}, {"gps_keygsv", GPS_KEY_GSV}, {"gps_keygll", GPS_KEY_GLL},
        {"gps_keyoth", GPS_KEY_OTHER},
    };
    cfg->key_bits = 0;
    // Only a "0" drops a sentence; a key with any other value keeps its lines.
    for (const auto& k : kKeys)
        if (!nvram_match(k.key, "0")) cfg->key_bits |= k.bit;

    nv_text(cfg->devid, nvram_safe_get("gps_devid"));
    cfg->idadd = nvram_int("gps_idadd") != 0;
    cfg->period_s = nvram_int("gps_updivl");
    if (cfg->period_s < 1) cfg->period_s = 5;
    // The lead is the smaller of the period and 2 s, so it never exceeds the period: a period of 1
    // gives 1, a period of 7 gives 2.
    cfg->gga_lead_s = cfg->period_s < 2 ? cfg->period_s : 2;

    // Outside gps_en 2 the model is -1, which matches neither the client (1) nor the source (2).
    cfg->csmodel = cfg->gps_en == 2 ? nvram_int("ntrip_csmodel") : -1;
    nv_text(cfg->ntrip_ip, nvram_safe_get("ntrip_netip"));
    cfg->ntrip_port = nvram_int("ntrip_netport");
    cfg->ntrip_proto = nvram_match("ntrip_netproto", "0") ? GPS_PROTO_UDP : GPS_PROTO_TCP;
    cfg->list_period_s = nvram_int("ntriplist_flasht");
    if (cfg->list_period_s < 1) cfg->list_period_s = 3600;
    cfg->ggamodel = nvram_int("ntrip_ggamodel");
    nv_text(cfg->serv_ip, nvram_safe_get("ntrip_serv_ip"));
    cfg->serv_port = nvram_int("ntrip_serv_port");

    cfg->com_baud = serial_baud_from_code(nvram_int("gps_combaud"));
    cfg->com_databits = serial_databits_from_code(nvram_int("gps_comdatabit"));
    cfg->com_stopbits = serial_stopbits_from_code(nvram_int("gps_comstopbit"));
    cfg->com_parity = serial_parity_from_code(nvram_int("gps_comparity"));
    cfg->com_flow = serial_flow_from_code(nvram_int("gps_comflowcrtl"));

    const char* list = nvtmp_safe_get("serial_data");
    // Only the first name of the comma list is used: "/dev/ttyS1,/dev/ttyS9" gives n = 10 and
    // "/dev/ttyS1". Without a comma n is the whole length, and a name too long for out_dev is cut
    // to leave room for the NUL.
    const size_t n = std::strcspn(list, ",");
    const size_t keep = n < sizeof cfg->out_dev - 1 ? n : sizeof cfg->out_dev - 1;
    std::memcpy(cfg->out_dev, list, keep);
    cfg->out_dev[keep] = '\0';
}

bool gnss_is_ntrip_client(const gnss_daemon* d) { return d->cfg.mode == GNSS_NTRIP && d->cfg.csmodel == 1; }
bool gnss_is_ntrip_source(const gnss_daemon* d) { return d->cfg.mode == GNSS_NTRIP && d->cfg.csmodel == 2; }
