// Client links from the setting dtu_clientmode: one row per centre,
// "type,devid,heart,host,port,enable,reg,heart_str,number[,no_escape[,inst
// [,local_port[,txq_timeout[,prefix]]]]];".
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform/log.h"
#include "common/platform/settings.h"
#include "common/platform/nvram.h"
#include "common/platform/tblst.h"
#include "core/instance.h"
#include "core/link.h"

namespace {

// A row needs the nine fields up to number; the five after it are optional and get defaults.
enum { ROW_FIELDS_MAX = 14, ROW_FIELDS_MIN = 9 };


// Cuts the text to N - 1 bytes and always terminates it: a 32-byte field keeps at most 31. The
// source must not be null, and it is not read beyond the bytes that fit.
template <size_t N>
void copy_text(char (&dst)[N], const char* src)
{
    size_t n = strnlen(src, N - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Zero is excluded as well, so a port text that is not a number and reads as 0 is refused too.
bool valid_port(int p) { return p > 0 && p <= 65535; }

// A slot that changes protocol gives its old private record back to the
// protocol that made it; records of different protocols differ in layout.
void set_proto(dtu_link& l, const dtu_proto_ops* proto)
{
    // The old protocol's stop has to run before the pointer is replaced. A slot that keeps its
    // protocol also keeps its record for the next start.
    if (l.priv && l.proto && l.proto != proto && l.proto->stop) l.proto->stop(&l);
    l.proto = proto;
}

}  // namespace

// Writes both results only for a known type. On false they are left untouched, so a caller must
// test the return value before using them.
bool client_type_ops(int type, const dtu_trans_ops** trans, const dtu_proto_ops** proto)
{
    switch (type) {
    case 1: *trans = &udp_client_trans; *proto = &ZRUDP_ops; return true;
    case 2: *trans = &udp_client_trans; *proto = &PLAIN_ops; return true;
    case 3: *trans = &tcp_client_trans; *proto = &ZRTCP_ops; return true;
    case 4: *trans = &tcp_client_trans; *proto = &PLAIN_ops; return true;
    case 8: *trans = &tcp_client_trans; *proto = &HP_ops; return true;
    case 9: *trans = &udp_client_trans; *proto = &HP_ops; return true;
    case 12: *trans = &tcp_client_trans; *proto = &CONV101_ops; return true;
    case 13: *trans = &tcp_client_trans; *proto = &RWZRTCP_ops; return true;
    default: return false;
    }
}

// Splits one row and copies its fields into row, so the result does not depend on text afterwards.
// Returns -1 for fewer than nine fields, before row is touched.
int client_row_parse(char* text, client_row* row)
{
    char* f[ROW_FIELDS_MAX] = {};
    int n = tblst_item_fields(text, f, ROW_FIELDS_MAX);
    if (n < ROW_FIELDS_MIN) return -1;
    if (n > ROW_FIELDS_MAX) n = ROW_FIELDS_MAX;
    static const char* const defaults[ROW_FIELDS_MAX] = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr, "0",
                                                         "1",     "0",     "0",     ""};
    // A nine-field row gets "0", "1", "0", "0" and "" for fields 9 to 13, and so belongs to
    // instance 1. The empty default has no null terminator problem because every later use expects
    // text.
    for (int i = n; i < ROW_FIELDS_MAX; i++) f[i] = const_cast<char*>(defaults[i]);
    for (int i = 0; i < ROW_FIELDS_MAX; i++)
        if (!f[i]) f[i] = const_cast<char*>("");

    // copy_text writes no further than the terminator, so the clearing is what gives the rest of
    // each array a known value.
    std::memset(row, 0, sizeof *row);
    row->type = setting_int(f[0]);
    copy_text(row->devid, f[1]);
    row->heart_interval = setting_int(f[2]);
    copy_text(row->host, f[3]);
    row->server_port = setting_int(f[4]);
    row->enable = setting_int(f[5]);
    copy_text(row->reg_str, f[6]);
    copy_text(row->heart_str, f[7]);
    copy_text(row->number, f[8]);
    row->no_escape = setting_int(f[9]);
    row->inst = setting_int(f[10]);
    row->local_port = setting_int(f[11]);
    row->txq_timeout = setting_int(f[12]);
    copy_text(row->prefix_str, f[13]);
    return 0;
}

// Rebuilds the link table at the start of a run. Descriptors are only forgotten here, not closed,
// so the sockets of the run before must already be closed.
void dtu_load_clients()
{
    // Rows removed from the settings since the last run must not be dialled
    // with what they left behind, nor a closed socket number used again.
    for (dtu_link& l : dtu_self().links) {
        l.active = 0;
        l.link_no = 0;
        l.connecting_fd = -1;
        l.fd = -1;
        dtu_net_drop_pending(&l);
    }

    // The head is a sentinel on the stack that points at itself. An empty setting leaves it so,
    // and the loop ends at once.
    tblst_item head;
    head.next = head.prev = &head;
    head.text = nullptr;
    tblst_item_alloc(&head, nvram_safe_get("dtu_clientmode"));

    int k = 0;
    for (tblst_item* it = head.next; it != &head; it = it->next) {
        if (!it->text || !it->text[0]) continue;
        client_row row;
        if (client_row_parse(it->text, &row) < 0) {
            logmsg(3, "NetConf err");
            continue;
        }
        // Tested before k advances: disabled rows and rows of other instances take no slot and do
        // not shift the numbers.
        if (row.enable != 1 || row.inst != dtu_self().inst) continue;
        if (k == DTU_MAX_LINKS) break;
        dtu_link& l = dtu_self().links[k];
        // The slot is taken before the row is checked, so a bad row leaves a gap. After four rows
        // of a wrong type, the fifth still becomes link 5.
        int n = ++k;
        // Switched off first, because each exit below leaves the slot as it stands, including the
        // third row in a backup mode.
        l.active = 0;
        l.link_no = 0;
        // The backup modes use the main and the backup slot only.
        if (dtu_self().conn_mode != 0 && k >= 3) break;

        const dtu_trans_ops* trans;
        const dtu_proto_ops* proto;
        if (!client_type_ops(row.type, &trans, &proto)) {
            logmsg(3, "(%d)Wrong type %d", n, row.type);
            continue;
        }
        l.trans = trans;
        set_proto(l, proto);
        copy_text(l.devid, row.devid);
        l.heart_interval = row.heart_interval;
        copy_text(l.host, row.host);
        if (std::strlen(l.host) < 7 || std::strcmp(l.host, "0.0.0.0") == 0) {
            logmsg(3, "(%d)Empty ip", n);
            continue;
        }
        l.server_port = row.server_port;
        if (!valid_port(l.server_port)) {
            logmsg(3, "(%d)Empty port", n);
            continue;
        }
        // A bad local port does not reject the row; 0 lets the system choose the port.
        l.local_port = valid_port(row.local_port) ? row.local_port : 0;
        copy_text(l.reg_str, row.reg_str);
        copy_text(l.heart_str, row.heart_str);
        copy_text(l.prefix_str, row.prefix_str);
        copy_text(l.number, row.number);
        l.no_escape = row.no_escape;
        l.txq_timeout = row.txq_timeout;
        l.txq_last = -1;
        // Set only once the row has passed every check. The connection manager takes a link number
        // of 0 as an unusable slot.
        l.link_no = n;
        l.connecting_fd = -1;
        l.fd = -1;
        l.allowed = 1;
        // In mode 2 both links start switched off, and dtu_backup_switch picks the one to dial.
        l.active = dtu_self().conn_mode == 2 ? 0 : 1;
    }
    tblst_item_free(&head);
}
